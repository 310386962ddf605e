// Bitmap over a caller's buffer of 32-bit words: bit n is bit (n mod 32) of word n / 32.
// Single-bit operations do not check the range; the owner serialises access.
#pragma once

#include <cstdint>

struct BitArray {
    uint32_t SizeOfBitMap; // in bits
    uint32_t *Buffer;
};

// Returned by RtlFindSetBits when nothing is found.
inline constexpr uint32_t BITMAP_NOT_FOUND = 0xFFFFFFFF;

void RtlInitializeBitMap(BitArray *bitmap, uint32_t *buffer, uint32_t sizeInBits);
void RtlSetBit(BitArray *bitmap, uint32_t bit);
void RtlClearBit(BitArray *bitmap, uint32_t bit);
bool RtlTestBit(const BitArray *bitmap, uint32_t bit);
// Fill every word the bitmap touches, (size + 31) / 32 of them.
void RtlClearAllBits(BitArray *bitmap);
void RtlSetAllBits(BitArray *bitmap);
// Set bits among the first SizeOfBitMap bits only.
uint32_t RtlNumberOfSetBits(const BitArray *bitmap);
// Only runs of one bit are supported (other lengths give BITMAP_NOT_FOUND). Searches from the
// hint (0 when it is not below the size) to the end, then from bit 0 up to the hint.
uint32_t RtlFindSetBits(const BitArray *bitmap, uint32_t runLength, uint32_t hint);
