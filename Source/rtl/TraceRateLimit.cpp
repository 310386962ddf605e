/*
 * Decides under a lock, by the monotonic clock, whether a line may go out, so wall-clock changes
 * cannot stretch or shorten the interval.
 */
#include "TraceRateLimit.h"

#include <ctime>

bool TraceRateLimit::Allow(uint32_t *suppressed)
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::lock_guard<std::mutex> hold(m_Lock);
    // With an interval of 10, a write at second 100 blocks calls through second 109; 110 passes.
    if (m_Written && now.tv_sec - m_WrittenAt < int64_t(m_IntervalSeconds)) {
        m_Suppressed++;
        return false;
    }
    *suppressed = m_Suppressed;
    m_Suppressed = 0;
    m_Written = true;
    m_WrittenAt = now.tv_sec;
    return true;
}
