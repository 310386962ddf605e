/*
 * Implements a bitmap over 32-bit words that the caller supplies, with single-bit access,
 * whole-map fills, counting and a search for a set bit. Nothing is allocated here, so the buffer
 * must outlive the bitmap. The fills work on whole words and may set bits past the size; counting
 * and searching therefore limit themselves to SizeOfBitMap.
 */
#include "BitMap.h"

#include <array>
#include <bit>
#include <cstring>

namespace {
constexpr uint32_t BITS_PER_WORD = 32;

// Rounds up: 33 bits take (33 + 31) / 32 = 2 words, and 0 bits take none.
uint32_t WordCount(const BitArray *bitmap)
{
    return (bitmap->SizeOfBitMap + BITS_PER_WORD - 1) / BITS_PER_WORD;
}

// Zero bits per byte value; indexed with the complemented byte it yields the set bits.
constexpr std::array<uint8_t, 256> ZERO_BITS = [] {
    std::array<uint8_t, 256> table{};
    for (unsigned value = 0; value < 256; value++) {
        table[value] = uint8_t(8 - std::popcount(value));
    }
    return table;
}();

uint32_t SetBitsInByte(uint8_t value)
{
    // The complement is computed as an int, so the cast back to a byte keeps the index within 0 to
    // 255. For 0x0F the index is 0xF0, which has 4 zero bits.
    return ZERO_BITS[uint8_t(~value)];
}

// The first set bit in [from, to), or BITMAP_NOT_FOUND.
uint32_t FindSetBitInRange(const BitArray *bitmap, uint32_t from, uint32_t to)
{
    while (from < to) {
        // The shift drops the bits below from, so the trailing zeros count from there: from 35
        // with word 1 equal to 0x90 gives 0x12 and bit 36.
        uint32_t word = bitmap->Buffer[from / BITS_PER_WORD] >> (from % BITS_PER_WORD);
        if (word != 0) {
            uint32_t bit = from + uint32_t(std::countr_zero(word));
            // The lowest set bit may lie past the limit in the same word; any others are higher
            // still, so the search can stop.
            return bit < to ? bit : BITMAP_NOT_FOUND;
        }
        from = (from / BITS_PER_WORD + 1) * BITS_PER_WORD;
    }
    return BITMAP_NOT_FOUND;
}
} // namespace

void RtlInitializeBitMap(BitArray *bitmap, uint32_t *buffer, uint32_t sizeInBits)
{
    bitmap->SizeOfBitMap = sizeInBits;
    bitmap->Buffer = buffer;
}

void RtlSetBit(BitArray *bitmap, uint32_t bit)
{
    // The unsigned 1 keeps the shift into bit 31 well defined.
    bitmap->Buffer[bit / BITS_PER_WORD] |= 1u << (bit % BITS_PER_WORD);
}

void RtlClearBit(BitArray *bitmap, uint32_t bit)
{
    bitmap->Buffer[bit / BITS_PER_WORD] &= ~(1u << (bit % BITS_PER_WORD));
}

bool RtlTestBit(const BitArray *bitmap, uint32_t bit)
{
    return (bitmap->Buffer[bit / BITS_PER_WORD] >> (bit % BITS_PER_WORD) & 1u) != 0;
}

void RtlClearAllBits(BitArray *bitmap)
{
    std::memset(bitmap->Buffer, 0, size_t(WordCount(bitmap)) * sizeof(uint32_t));
}

void RtlSetAllBits(BitArray *bitmap)
{
    std::memset(bitmap->Buffer, 0xFF, size_t(WordCount(bitmap)) * sizeof(uint32_t));
}

uint32_t RtlNumberOfSetBits(const BitArray *bitmap)
{
    // Bit n lies in byte n / 8 at bit n % 8 (the words are little-endian).
    const auto *bytes = reinterpret_cast<const uint8_t *>(bitmap->Buffer);
    const uint32_t fullBytes = bitmap->SizeOfBitMap / 8;
    const uint32_t tailBits = bitmap->SizeOfBitMap % 8;
    uint32_t count = 0;
    uint32_t at = 0;
    // Single bytes are counted up to an 8-byte boundary, then eight at a time, then the remaining
    // full bytes.
    while (at < fullBytes && (reinterpret_cast<uintptr_t>(bytes + at) % sizeof(uint64_t)) != 0) {
        count += SetBitsInByte(bytes[at++]);
    }
    for (; at + sizeof(uint64_t) <= fullBytes; at += sizeof(uint64_t)) {
        uint64_t chunk;
        std::memcpy(&chunk, bytes + at, sizeof(chunk));
        count += uint32_t(std::popcount(chunk));
    }
    while (at < fullBytes) {
        count += SetBitsInByte(bytes[at++]);
    }
    if (tailBits != 0) {
        // Masks off bits past the size, which RtlSetAllBits may have set: 77 bits leave 5 in the
        // tail and the mask 0x1F.
        count += SetBitsInByte(uint8_t(bytes[fullBytes] & ((1u << tailBits) - 1)));
    }
    return count;
}

uint32_t RtlFindSetBits(const BitArray *bitmap, uint32_t runLength, uint32_t hint)
{
    if (runLength != 1) {
        return BITMAP_NOT_FOUND;
    }
    if (hint >= bitmap->SizeOfBitMap) {
        hint = 0;
    }
    uint32_t bit = FindSetBitInRange(bitmap, hint, bitmap->SizeOfBitMap);
    if (bit == BITMAP_NOT_FOUND) {
        // Covers just the part the first pass skipped; with hint 0 the range is empty.
        bit = FindSetBitInRange(bitmap, 0, hint);
    }
    return bit;
}
