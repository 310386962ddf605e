// Self-relative pointer fix-up of serialized blobs (configuration blocks, channel content).
//
// The blob's pointer fields hold offsets and form a chain of 64-bit words starting at a given
// offset: each word's low 32 bits are the target's offset in the blob (0 for a null pointer)
// and its high 32 bits the distance in bytes to the next word (0 ends the chain). The fix-up
// replaces every word with the absolute address of its target. The blob is outside input: no
// word is read or written unless it lies wholly inside the blob.
#pragma once

#include <cstdint>

#include "Status.h"

// 0, or STATUS_UNSUCCESSFUL (logged) when the chain leaves the blob or a target lies outside it.
// Words fixed before the failure stay fixed.
STATUS FixUpSerializedBuffer(uint8_t *blob, uint64_t size, uint64_t firstOffset);
