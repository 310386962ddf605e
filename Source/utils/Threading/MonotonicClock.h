// The raw monotonic clock in 100 ns units, as a function that timers and queues take, so that
// tests can substitute a clock they move by hand.
#pragma once

#include <cstdint>

typedef uint64_t (*MonotonicClock)(void *context);

// CLOCK_MONOTONIC_RAW in 100 ns units; the context is not used.
uint64_t MonotonicRawNow(void *context);
