// A trace line that outside input or a lasting fault can repeat at will (frames from another
// process, a store that keeps failing) is written at most once per interval at its call site; the
// lines held back meanwhile are counted, and the next line written says how many there were.
#pragma once

#include <cstdint>
#include <mutex>

class TraceRateLimit {
public:
    explicit constexpr TraceRateLimit(uint32_t intervalSeconds) : m_IntervalSeconds(intervalSeconds) {}
    TraceRateLimit(const TraceRateLimit &) = delete;
    TraceRateLimit &operator=(const TraceRateLimit &) = delete;

    // True when a line may be written now; *suppressed is then the number held back since the
    // last one. False (the line is counted as held back) within the interval after a written line.
    bool Allow(uint32_t *suppressed);

private:
    const uint32_t m_IntervalSeconds;
    std::mutex m_Lock;
    bool m_Written = false;
    int64_t m_WrittenAt = 0; // monotonic seconds
    uint32_t m_Suppressed = 0;
};
