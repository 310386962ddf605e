#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "BitMap.h"

namespace {
TEST(BitMap, SingleBitsLandInTheirWords)
{
    uint32_t words[2] = {};
    BitArray bitmap;
    RtlInitializeBitMap(&bitmap, words, 64);
    RtlSetBit(&bitmap, 0);
    RtlSetBit(&bitmap, 33);
    RtlSetBit(&bitmap, 63);
    EXPECT_EQ(words[0], 0x1u);
    EXPECT_EQ(words[1], 0x80000002u);
    EXPECT_TRUE(RtlTestBit(&bitmap, 33));
    EXPECT_FALSE(RtlTestBit(&bitmap, 32));
    RtlClearBit(&bitmap, 33);
    EXPECT_EQ(words[1], 0x80000000u);
    EXPECT_EQ(RtlNumberOfSetBits(&bitmap), 2u);
}

TEST(BitMap, FillsTouchEveryWordButCountsOnlyTheSize)
{
    uint32_t words[3] = {0, 0, 0xDEADBEEF}; // the third word lies beyond a 40-bit map
    BitArray bitmap;
    RtlInitializeBitMap(&bitmap, words, 40);
    RtlSetAllBits(&bitmap);
    EXPECT_EQ(words[0], 0xFFFFFFFFu);
    EXPECT_EQ(words[1], 0xFFFFFFFFu);
    EXPECT_EQ(words[2], 0xDEADBEEFu);
    EXPECT_EQ(RtlNumberOfSetBits(&bitmap), 40u);
    RtlClearAllBits(&bitmap);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(RtlNumberOfSetBits(&bitmap), 0u);
    uint32_t zero = 0;
    RtlInitializeBitMap(&bitmap, &zero, 12);
    EXPECT_EQ(RtlNumberOfSetBits(&bitmap), 0u);
}

TEST(BitMap, FindSetBitsCases)
{
    uint32_t words[2] = {};
    BitArray bitmap;
    RtlInitializeBitMap(&bitmap, words, 40);
    EXPECT_EQ(RtlFindSetBits(&bitmap, 1, 0), BITMAP_NOT_FOUND);
    for (uint32_t bit = 0; bit <= 38; bit++) {
        RtlSetBit(&bitmap, bit);
    }
    struct Case {
        uint32_t Length, Hint, Expected;
    } cases[] = {
        {2, 10, BITMAP_NOT_FOUND}, // only single bits are supported
        {1, 10, 10},
        {1, 39, 0}, // bit 39 clear: wraps round to bit 0
        {1, 40, 0}, // a hint beyond the size starts at 0
        {1, 500, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(RtlFindSetBits(&bitmap, c.Length, c.Hint), c.Expected) << c.Length << "/" << c.Hint;
    }
    RtlClearAllBits(&bitmap);
    RtlSetBit(&bitmap, 5);
    EXPECT_EQ(RtlFindSetBits(&bitmap, 1, 6), 5u); // found in the second sweep, below the hint
    // A set bit beyond the size is never found.
    words[1] |= 0x80000000u;
    RtlClearBit(&bitmap, 5);
    EXPECT_EQ(RtlFindSetBits(&bitmap, 1, 0), BITMAP_NOT_FOUND);
}

// Counting and searching against a plain vector of bits, for sizes around word and byte
// edges and buffers that start off an 8-byte boundary.
TEST(BitMap, RandomContentsMatchAPlainBitVector)
{
    std::mt19937 random(3);
    std::vector<uint32_t> storage(40);
    for (uint32_t size : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 127u, 129u, 700u, 1000u}) {
        for (size_t skip = 0; skip < 2; skip++) {
            // Sparse contents (about one bit in 32), so searches have to skip whole words.
            for (uint32_t &word : storage) {
                word = uint32_t(random()) & uint32_t(random()) & uint32_t(random()) & uint32_t(random()) &
                       uint32_t(random());
            }
            BitArray bitmap;
            RtlInitializeBitMap(&bitmap, storage.data() + skip, size);
            std::vector<bool> bits(size);
            uint32_t expected = 0;
            for (uint32_t bit = 0; bit < size; bit++) {
                bits[bit] = RtlTestBit(&bitmap, bit);
                expected += bits[bit] ? 1 : 0;
            }
            ASSERT_EQ(RtlNumberOfSetBits(&bitmap), expected) << "size " << size << " skip " << skip;
            for (int probe = 0; probe < 20; probe++) {
                uint32_t hint = random() % (size + 2);
                uint32_t start = hint < size ? hint : 0;
                uint32_t found = BITMAP_NOT_FOUND;
                for (uint32_t i = 0; i < size && found == BITMAP_NOT_FOUND; i++) {
                    uint32_t bit = (start + i) % size;
                    if (bits[bit]) {
                        found = bit;
                    }
                }
                ASSERT_EQ(RtlFindSetBits(&bitmap, 1, hint), found) << "size " << size << " hint " << hint;
            }
        }
    }
}
} // namespace
