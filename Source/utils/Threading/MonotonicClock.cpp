/*
 * Folds seconds and nanoseconds into one count, dropping any remainder under 100 ns.
 */
#include "MonotonicClock.h"

#include <time.h>

uint64_t MonotonicRawNow(void *)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return (uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec)) / 100u;
}
