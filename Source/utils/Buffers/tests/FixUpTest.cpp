/*
 * Builds blobs holding a chain of 64-bit words and checks that FixUpSerializedBuffer turns each
 * word into a pointer into the blob, or refuses a chain that would leave it. The helpers encode
 * the words and read the resulting pointers back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FixUp.h"

namespace {
// The low half is the target's offset from the blob start, the high half the byte distance to the
// next word. A zero target becomes a null pointer and a zero distance ends the chain.
uint64_t Word(uint32_t target, uint32_t distance)
{
    return uint64_t(distance) << 32 | target;
}

struct Blob {
    explicit Blob(size_t size) : Bytes(size, 0xCC) {}
    // Copied with memcpy because words may lie at unaligned offsets, such as 36.
    void Put(size_t offset, uint64_t word) { std::memcpy(Bytes.data() + offset, &word, sizeof(word)); }
    uint8_t *PointerAt(size_t offset) const
    {
        uint8_t *pointer;
        std::memcpy(&pointer, Bytes.data() + offset, sizeof(pointer));
        return pointer;
    }
    std::vector<uint8_t> Bytes;
};

TEST(FixUp, ChainBecomesPointers)
{
    Blob blob(64);
    // The chain runs from 0 to 16 and then, 20 bytes on, to 36.
    blob.Put(0, Word(0x20, 16));
    blob.Put(16, Word(0, 20));
    blob.Put(36, Word(0x3F, 0));
    ASSERT_EQ(FixUpSerializedBuffer(blob.Bytes.data(), 64, 0), STATUS_SUCCESS);
    EXPECT_EQ(blob.PointerAt(0), blob.Bytes.data() + 0x20);
    EXPECT_EQ(blob.PointerAt(16), nullptr);
    EXPECT_EQ(blob.PointerAt(36), blob.Bytes.data() + 0x3F);
}

TEST(FixUp, RefusesChainsThatLeaveTheBlob)
{
    struct Case {
        const char *Name;
        size_t Size;
        uint64_t First;
        std::vector<std::pair<size_t, uint64_t>> Words;
    };
    // With 64 bytes, a word may start no later than 56: the chain from 40 with distance 24 would
    // reach 64.
    const Case cases[] = {
        {"first offset beyond size", 64, 65, {}},
        {"first word straddles the end", 64, 60, {}},
        {"size below one word", 7, 0, {}},
        {"target at the size", 64, 0, {{0, Word(64, 0)}}},
        {"distance below a word", 64, 0, {{0, Word(8, 4)}}},
        {"distance not below size - 8", 64, 0, {{0, Word(8, 56)}}},
        {"next word past size - 8", 64, 40, {{40, Word(8, 24)}}},
        {"distance with the top bit set", 64, 0, {{0, Word(8, 0x80000000)}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // The blob is exactly Size bytes on the heap, so ASan sees any access past it.
        Blob blob(c.Size);
        for (const auto &[offset, word] : c.Words) {
            blob.Put(offset, word);
        }
        EXPECT_EQ(FixUpSerializedBuffer(blob.Bytes.data(), c.Size, c.First), STATUS_UNSUCCESSFUL);
    }
}

TEST(FixUp, LastWordFlushWithTheEnd)
{
    Blob blob(40);
    // 8 + 24 = 32 is the last offset where a word fits in 40 bytes, and 39 is the last valid
    // target.
    blob.Put(8, Word(4, 24));
    blob.Put(32, Word(39, 0));
    ASSERT_EQ(FixUpSerializedBuffer(blob.Bytes.data(), 40, 8), STATUS_SUCCESS);
    EXPECT_EQ(blob.PointerAt(8), blob.Bytes.data() + 4);
    EXPECT_EQ(blob.PointerAt(32), blob.Bytes.data() + 39);
}
} // namespace
