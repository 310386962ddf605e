/*
 * Tests a heap that serves requests from a fixed arena and falls back to the pool when the arena
 * cannot. Since both sources return usable memory, the tests ask LocalHeapContains where a block
 * came from. The fixture creates a fresh heap for each of its tests, while the LocalHeapArena
 * tests create their own to control where the arena comes from.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "LocalHeap.h"

namespace {
class LocalHeapTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(LocalHeapCreate(&m_Heap, nullptr, 100, 0), STATUS_SUCCESS); }
    void TearDown() override
    {
        LocalHeapDestroy(&m_Heap);
        // A test may leave a pool fault armed; without this reset the next SetUp could fail to
        // create its heap.
        PoolFaults::Reset();
    }

    // Free bytes the arena could hand out in one piece.
    size_t LargestFit()
    {
        size_t low = 0;
        size_t high = m_Heap.ArenaSize;
        while (low < high) {
            // Rounding up guarantees progress: with low 5 and high 6 the probe is 6, whereas
            // rounding down would probe 5 and loop forever on success.
            size_t middle = (low + high + 1) / 2;
            void *block = LocalHeapAllocate(&m_Heap, middle);
            // A non-null block proves nothing, as it may come from the pool, so the address
            // decides. Each probe is freed at once, which leaves the arena as it was.
            bool inside = LocalHeapContains(&m_Heap, block);
            LocalHeapFree(&m_Heap, block);
            if (inside) {
                low = middle;
            } else {
                high = middle - 1;
            }
        }
        return low;
    }

    LocalHeap m_Heap;
};

TEST_F(LocalHeapTest, SmallRequestGetsTheMinimumArena)
{
    EXPECT_EQ(m_Heap.ArenaSize, 4096u);
    // The end block occupies the last 16 bytes of the arena.
    EXPECT_EQ(m_Heap.EndBlock, m_Heap.ArenaStart + 4096 - 16);
}

TEST_F(LocalHeapTest, LargeRequestsGoToThePool)
{
    void *large = LocalHeapAllocate(&m_Heap, 5000);
    ASSERT_NE(large, nullptr);
    EXPECT_FALSE(LocalHeapContains(&m_Heap, large));
    std::memset(large, 0x5A, 5000);
    LocalHeapFree(&m_Heap, large);

    PoolFaults::FailTag(LOCAL_HEAP_TAG);
    EXPECT_EQ(LocalHeapAllocate(&m_Heap, 5000), nullptr);
    void *small = LocalHeapAllocate(&m_Heap, 64);
    EXPECT_TRUE(LocalHeapContains(&m_Heap, small)) << "the arena needs no allocation";
    LocalHeapFree(&m_Heap, small);
}

TEST_F(LocalHeapTest, FirstFitSplitsAndFreeCoalesces)
{
    size_t whole = LargestFit();
    // Requests below the usable size (the arena less the first header and the end block) fit.
    EXPECT_EQ(whole, 4096u - 32u - 1u);

    auto *a = static_cast<uint8_t *>(LocalHeapAllocate(&m_Heap, 40));
    auto *b = static_cast<uint8_t *>(LocalHeapAllocate(&m_Heap, 40));
    auto *c = static_cast<uint8_t *>(LocalHeapAllocate(&m_Heap, 40));
    ASSERT_TRUE(LocalHeapContains(&m_Heap, a) && LocalHeapContains(&m_Heap, b) &&
                LocalHeapContains(&m_Heap, c));
    EXPECT_EQ(b - a, 64) << "40 + 16 rounded up to 64";
    EXPECT_EQ(uintptr_t(a) % 16, 0u);

    // Freeing two neighbours leaves one free block: a request for both fits where they were.
    LocalHeapFree(&m_Heap, a);
    LocalHeapFree(&m_Heap, b);
    // 100 + 16 rounds up to 128, exactly the two 64-byte blocks of a and b; c is still live behind
    // them, so only a merge of the two can give this address.
    void *both = LocalHeapAllocate(&m_Heap, 100);
    EXPECT_EQ(both, a);
    LocalHeapFree(&m_Heap, both);
    LocalHeapFree(&m_Heap, c);
    EXPECT_EQ(LargestFit(), whole) << "everything merged back into one block";
}

TEST_F(LocalHeapTest, RandomUseKeepsBlocksApartAndRecoversTheArena)
{
    // The fixed seed makes every run repeat the same sequence.
    std::mt19937 random(11);
    std::vector<std::pair<uint8_t *, size_t>> live;
    for (int step = 0; step < 4000; step++) {
        if (!live.empty() && random() % 2 == 0) {
            size_t index = random() % live.size();
            auto [block, size] = live[index];
            for (size_t i = 0; i < size; i++) {
                // Each block is filled with the low byte of its own size, so 300 gives 44, and a
                // stray write by a neighbour with another fill value shows up here.
                ASSERT_EQ(block[i], uint8_t(size)) << "block overwritten by a neighbour";
            }
            LocalHeapFree(&m_Heap, block);
            live.erase(live.begin() + index);
        } else {
            size_t size = 1 + random() % 300;
            auto *block = static_cast<uint8_t *>(LocalHeapAllocate(&m_Heap, size));
            // Only null is ruled out, because a request may go to the pool while the arena is
            // full.
            ASSERT_NE(block, nullptr);
            std::memset(block, uint8_t(size), size);
            live.emplace_back(block, size);
        }
    }
    for (auto [block, size] : live) {
        LocalHeapFree(&m_Heap, block);
    }
    EXPECT_EQ(LargestFit(), 4096u - 32u - 1u);
}

TEST(LocalHeapArena, ComesFromAndReturnsToALookasideList)
{
    LookasideList list;
    ASSERT_EQ(QvInitializeLookasideList(&list, nullptr, nullptr, NonPagedPool, 0, 8192, PoolTag("LhLa"), 0),
              STATUS_SUCCESS);
    LocalHeap heap;
    ASSERT_EQ(LocalHeapCreate(&heap, &list, 100, 1), STATUS_SUCCESS);
    // The arena takes the list's element size of 8192 rather than the 4096 minimum, which is why
    // the 6000-byte block below fits.
    EXPECT_EQ(heap.ArenaSize, 8192u);
    void *arena = heap.ArenaStart;
    void *block = LocalHeapAllocate(&heap, 6000);
    EXPECT_TRUE(LocalHeapContains(&heap, block));
    LocalHeapFree(&heap, block);
    LocalHeapDestroy(&heap);
    EXPECT_EQ(list.CachedCount, 1u);

    ASSERT_EQ(LocalHeapCreate(&heap, &list, 100, 1), STATUS_SUCCESS);
    EXPECT_EQ(heap.ArenaStart, arena) << "the cached arena is reused";
    // The heap has to go before the list, since destroying it hands the arena back to the list.
    LocalHeapDestroy(&heap);
    QvDeleteLookasideList(&list);
}

TEST(LocalHeapArena, CreateFailsWithoutMemory)
{
    PoolFaults::FailTag(LOCAL_HEAP_TAG);
    LocalHeap heap;
    EXPECT_EQ(LocalHeapCreate(&heap, nullptr, 100, 0), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    EXPECT_EQ(heap.ArenaStart, nullptr);
}
} // namespace
