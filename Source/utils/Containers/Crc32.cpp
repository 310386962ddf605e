#include "Crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace {
constexpr uint32_t CRC32_POLYNOMIAL = 0xEDB88320;

// Byte at a time: the register after one byte.
constexpr std::array<uint32_t, 256> BYTE_TABLE = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t value = 0; value < 256; value++) {
        uint32_t crc = value;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? CRC32_POLYNOMIAL : 0);
        }
        table[value] = crc;
    }
    return table;
}();

constexpr uint32_t AddByte(uint32_t crc, uint8_t byte)
{
    return (crc >> 8) ^ BYTE_TABLE[(crc ^ byte) & 0xFF];
}

// Interleaved ("braided") streams: the data is split into BRAIDS streams of 8-byte words
// (word i belongs to stream i mod BRAIDS), each stream keeps its own register, and the
// registers are combined at the end. The streams' look-ups do not depend on each other, so
// the processor overlaps them; one register at a time would wait on every look-up.
constexpr size_t WORD_BYTES = sizeof(uint64_t);
constexpr size_t BRAIDS = 5;
constexpr size_t BLOCK_BYTES = WORD_BYTES * BRAIDS;

using WordTables = std::array<std::array<uint32_t, 256>, WORD_BYTES>;

// tables[k][b]: the register contribution of byte b at position k of a word, carried over the
// rest of that word and the span - WORD_BYTES zero bytes after it (linearity lets the
// contributions of a word's bytes be added up).
constexpr WordTables ContributionTables(size_t span)
{
    WordTables tables{};
    for (size_t position = 0; position < WORD_BYTES; position++) {
        for (uint32_t value = 0; value < 256; value++) {
            uint32_t crc = 0;
            for (size_t at = 0; at < span; at++) {
                crc = AddByte(crc, at == position ? uint8_t(value) : 0);
            }
            tables[position][value] = crc;
        }
    }
    return tables;
}

// A stream's word reaches the same stream's next word BLOCK_BYTES later.
constexpr WordTables BRAID_TABLES = ContributionTables(BLOCK_BYTES);
// One register a word at a time ("slicing by eight"), for inputs too short to braid.
constexpr WordTables WORD_TABLES = ContributionTables(WORD_BYTES);

inline __attribute__((always_inline)) uint32_t FoldWord(const WordTables &t, uint64_t word)
{
    return t[0][word & 0xFF] ^ t[1][(word >> 8) & 0xFF] ^ t[2][(word >> 16) & 0xFF] ^
           t[3][(word >> 24) & 0xFF] ^ t[4][(word >> 32) & 0xFF] ^ t[5][(word >> 40) & 0xFF] ^
           t[6][(word >> 48) & 0xFF] ^ t[7][word >> 56];
}

uint64_t LoadWord(const uint8_t *bytes)
{
    static_assert(std::endian::native == std::endian::little, "words are read little-endian");
    uint64_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}
} // namespace

uint32_t RtlComputeCrc32(uint32_t partialCrc, const void *buffer, size_t length)
{
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    uint32_t crc = ~partialCrc;
    if (length >= 2 * BLOCK_BYTES) {
        size_t blocks = length / BLOCK_BYTES;
        length -= blocks * BLOCK_BYTES;
        // Stream 0 carries the incoming register; the others start empty. Five named
        // registers (rather than an array) stay in machine registers across the loop.
        static_assert(BRAIDS == 5, "one named register per stream");
        uint32_t s0 = crc, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
        for (; blocks > 1; blocks--, bytes += BLOCK_BYTES) {
            s0 = FoldWord(BRAID_TABLES, s0 ^ LoadWord(bytes));
            s1 = FoldWord(BRAID_TABLES, s1 ^ LoadWord(bytes + WORD_BYTES));
            s2 = FoldWord(BRAID_TABLES, s2 ^ LoadWord(bytes + 2 * WORD_BYTES));
            s3 = FoldWord(BRAID_TABLES, s3 ^ LoadWord(bytes + 3 * WORD_BYTES));
            s4 = FoldWord(BRAID_TABLES, s4 ^ LoadWord(bytes + 4 * WORD_BYTES));
        }
        const uint32_t streams[BRAIDS] = {s0, s1, s2, s3, s4};
        // The last block joins the streams: each one's register meets the running register at
        // its own word.
        crc = 0;
        for (size_t s = 0; s < BRAIDS; s++) {
            crc = FoldWord(WORD_TABLES, LoadWord(bytes + s * WORD_BYTES) ^ streams[s] ^ crc);
        }
        bytes += BLOCK_BYTES;
    }
    for (; length >= WORD_BYTES; length -= WORD_BYTES, bytes += WORD_BYTES) {
        crc = FoldWord(WORD_TABLES, crc ^ LoadWord(bytes));
    }
    while (length-- != 0) {
        crc = AddByte(crc, *bytes++);
    }
    return ~crc;
}

uint32_t ComputeCrc32(uint32_t seed, const void *buffer, size_t length)
{
    return RtlComputeCrc32(seed, buffer, length);
}
