// The cloud link's fixed intervals, in 100-ns units. Each instance takes them at construction,
// divided by the process's time scale, so tests can run the back-off ladders in fractions of a
// second with the same arithmetic.
#pragma once

#include <cstdint>

struct CommsTimes {
    int64_t ConnectBackoffStart; // also the handshake's transfer time-out
    int64_t ConnectBackoffMax;
    int64_t SendTimeoutStart;
    int64_t SendTimeoutMax;
    int64_t FrameWait;    // wait for outgoing frames
    int64_t BatchingWait; // wait for urgent frames after a fill
};

inline constexpr int64_t COMMS_SECOND = 10000000;

// The intervals divided by the scale set last (1 unless a test changed it).
CommsTimes CurrentCommsTimes();
// For tests: every later instance runs its intervals `divisor` times faster.
void SetCommsTimeScale(uint32_t divisor);
