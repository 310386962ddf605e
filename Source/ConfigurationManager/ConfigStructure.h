// The structure check of a fixed-up configuration blob (see ConfigValidate.h).
#pragma once

#include <cstdint>

#include "BitMap.h"
#include "Status.h"

// blob: fixed up, size bytes long; slots: one bit per byte, set where the chain had a slot.
// 0, or STATUS_UNSUCCESSFUL after one log line.
STATUS CheckConfigStructure(const uint8_t *blob, uint32_t size, const BitArray *slots);
