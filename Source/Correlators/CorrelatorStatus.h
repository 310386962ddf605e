// The correlators' own statuses.
#pragma once

#include "Status.h"

// A dimension of a tuple laid out but not yet filled.
inline constexpr STATUS STATUS_CORRELATOR_DIMENSION_UNFILLED = MakeStatus(0xE005001C);
// No live instance for a key (and none to create).
inline constexpr STATUS STATUS_CORRELATOR_NO_INSTANCE = MakeStatus(0xE005001D);
// An action's guard: the accumulator is below the minimum, or above the maximum; the action is
// skipped and the list goes on.
inline constexpr STATUS STATUS_CORRELATOR_BELOW_MINIMUM = MakeStatus(0x600A000D);
inline constexpr STATUS STATUS_CORRELATOR_ABOVE_MAXIMUM = MakeStatus(0x600A000E);
