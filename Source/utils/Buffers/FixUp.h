// Self-relative pointer fix-up of serialized blobs (configuration blobs, channel content).
//
// The blob's pointer fields hold offsets and form a chain of 64-bit words starting at a given
// offset: each word's low 32 bits are the target's offset in the blob (0 for a null pointer)
// and its high 32 bits the distance in bytes to the next word (0 ends the chain). The fix-up
// replaces every word with the absolute address of its target. The blob is outside input: no
// word is read or written unless it lies wholly inside the blob.
#pragma once

#include <cstdint>

#include "BitMap.h"
#include "Status.h"

// Why a chain walk stopped before its last word.
enum FixUpFault : uint32_t {
    FIXUP_DONE = 0,
    FIXUP_TARGET_OUTSIDE, // a target offset not below the size
    FIXUP_BAD_DISTANCE,   // a distance below 8 or not below size - 8
    FIXUP_NEXT_OUTSIDE,   // the next word would not lie wholly inside the blob
};

struct FixUpStop {
    FixUpFault Fault;
    uint64_t Position; // offset of the word that stopped the walk
    uint64_t Word;     // its stored value
};

// Walks the chain from firstOffset, whose word the caller has checked to lie wholly inside the
// blob, and fixes each word up. A faulty word is left as it was and ends the walk; words fixed
// before it stay fixed. When slots is given (one bit per byte of the blob), the offset of every
// fixed word is marked in it.
FixUpStop FixUpChain(uint8_t *blob, uint64_t size, uint64_t firstOffset, BitArray *slots);

// 0, or STATUS_UNSUCCESSFUL (logged) when the chain leaves the blob or a target lies outside it.
// Words fixed before the failure stay fixed.
STATUS FixUpSerializedBuffer(uint8_t *blob, uint64_t size, uint64_t firstOffset);
