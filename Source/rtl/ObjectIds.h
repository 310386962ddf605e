// Interface and class ids of the component model, in one place.
//
// An interface id names a table of operations that begins with the five IObject operations; a
// class id names a creatable class (its high byte gives the kind, bit 31 marks a restricted class).
#pragma once

#include <cstdint>

// Interfaces.
inline constexpr uint32_t IID_IObject = 1000;
