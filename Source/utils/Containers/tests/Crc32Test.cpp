/*
 * Compares both CRC functions with a fixed check value and with zlib as the reference, over varied
 * lengths, start addresses, seeds and splits.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <vector>

#include "Crc32.h"

namespace {
uint32_t ZlibCrc(uint32_t previous, const uint8_t *data, size_t length)
{
    // crc32_z takes a size_t length and returns an unsigned long, hence the narrowing.
    return uint32_t(crc32_z(previous, data, length));
}

TEST(Crc32, CheckValueAndEmptyInput)
{
    const char check[] = "123456789";
    EXPECT_EQ(RtlComputeCrc32(0, check, 9), 0xCBF43926u);
    EXPECT_EQ(ComputeCrc32(0, check, 9), 0xCBF43926u);
    // With no bytes the previous value comes back unchanged.
    EXPECT_EQ(RtlComputeCrc32(0, check, 0), 0u);
    EXPECT_EQ(RtlComputeCrc32(0x12345678, check, 0), 0x12345678u);
}

// Random buffers of every small length and some large ones, at every alignment, whole and
// continued piece by piece, against zlib.
TEST(Crc32, MatchesZlibOverRandomBuffers)
{
    std::mt19937 random(42);
    // Covers the longest length, 65535, plus the largest offset, 7.
    std::vector<uint8_t> data(70000);
    for (uint8_t &byte : data) {
        byte = uint8_t(random());
    }
    std::vector<size_t> lengths;
    for (size_t n = 0; n < 80; n++) {
        lengths.push_back(n);
    }
    for (int i = 0; i < 40; i++) {
        lengths.push_back(random() % 65536);
    }
    for (size_t length : lengths) {
        // Eight consecutive start addresses cover each position relative to an 8-byte boundary.
        for (size_t offset = 0; offset < 8; offset++) {
            const uint8_t *start = data.data() + offset;
            ASSERT_EQ(RtlComputeCrc32(0, start, length), ZlibCrc(0, start, length))
                << "length " << length << " offset " << offset;
        }
        uint32_t seed = uint32_t(random());
        ASSERT_EQ(ComputeCrc32(seed, data.data(), length), ZlibCrc(seed, data.data(), length));
        // Length 0 is kept away from the modulo. Otherwise split stays below length, so the second
        // piece has at least one byte.
        size_t split = length == 0 ? 0 : random() % length;
        uint32_t continued =
            RtlComputeCrc32(RtlComputeCrc32(0, data.data(), split), data.data() + split, length - split);
        ASSERT_EQ(continued, ZlibCrc(0, data.data(), length)) << "split " << split << " of " << length;
    }
}
} // namespace
