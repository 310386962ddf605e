/*
 * Turns what remains into a poll time-out and charges each wait to it.
 */
#include "SocketTimeouts.h"

#include <time.h>

#include <climits>

int64_t MonotonicRawNow()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    // 2 s and 500 ns give 20000005.
    return int64_t(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

int TimeoutMilliseconds(const Timestamp *remaining)
{
    if (remaining == nullptr) {
        return -1;
    }
    if (*remaining >= 0) {
        return 0;
    }
    // The unsigned magnitude avoids overflow at INT64_MIN.
    uint64_t milliseconds = (0 - uint64_t(*remaining)) / 10000;
    // Rounded down and capped: -2000000 gives 200, -9999 gives 0.
    return milliseconds > uint64_t(INT_MAX) ? INT_MAX : int(milliseconds);
}

void ChargeElapsed(Timestamp *remaining, int64_t start)
{
    if (remaining == nullptr) {
        return;
    }
    // -2000000 after 500000 units leaves -1500000.
    int64_t elapsed = MonotonicRawNow() - start;
    *remaining = *remaining + elapsed >= 0 ? 0 : *remaining + elapsed;
}
