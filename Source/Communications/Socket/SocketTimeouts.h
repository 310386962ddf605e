// Time-outs of the socket layer: a relative interval in 100-ns units (negative; 0 means "do not
// wait") that successive waits use up, measured on the monotonic raw clock, which no clock
// adjustment moves.
#pragma once

#include <cstdint>

#include "RtlTypes.h"

// The monotonic raw clock in 100-ns units.
int64_t MonotonicRawNow();
// The poll time-out for what remains: -1 for no time-out.
int TimeoutMilliseconds(const Timestamp *remaining);
// Takes the time passed since `start` off what remains; once it is used up it stays 0.
void ChargeElapsed(Timestamp *remaining, int64_t start);
