/*
 * Exercises the pool allocator through two test hooks: PoolFaults, which makes chosen allocations
 * return null, and PoolTagCounts, which tallies blocks and heap bytes for watched tags. Both hooks
 * keep state that outlives a single test. The PoolTest fixture therefore resets the faults in
 * TearDown, while the count tests call PoolTagCounts::Reset as their last step. A tag has to be
 * watched before the allocations that should count for it.
 */
#include <gtest/gtest.h>

#include "Pool.h"

namespace {
struct PoolTest : ::testing::Test {
    // Runs even when a failed ASSERT leaves the test body early, so an armed fault cannot spill
    // into the next test.
    void TearDown() override { PoolFaults::Reset(); }
};

TEST_F(PoolTest, ZeroSizeGivesAFreeableBlock)
{
    // A size of zero still yields a real block, which keeps null free to mean failure.
    void *block = AllocatePool(NonPagedPool, 0, PoolTag("Test"));
    ASSERT_NE(block, nullptr);
    FreePool(block, PoolTag("Test"));
    FreePool(nullptr, PoolTag("Test"));
}

TEST_F(PoolTest, NthAllocationFails)
{
    // The count starts here and the fault fires once: the second allocation fails and the third
    // succeeds again.
    PoolFaults::FailNth(2);
    void *first = AllocatePool(PagedPool, 16, PoolTag("Test"));
    void *second = AllocatePool(PagedPool, 16, PoolTag("Test"));
    void *third = AllocatePool(PagedPool, 16, PoolTag("Test"));
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(PoolFaults::InjectedFailures(), 1u);
    FreePool(first, 0);
    FreePool(third, 0);
}

TEST_F(PoolTest, TaggedAllocationsFailUntilCleared)
{
    PoolFaults::FailTag(PoolTag("Bad!"));
    EXPECT_EQ(AllocatePool(NonPagedPool, 8, PoolTag("Bad!")), nullptr);
    void *other = AllocatePool(NonPagedPool, 8, PoolTag("Good"));
    EXPECT_NE(other, nullptr);
    FreePool(other, 0);
    // Tag 0 disarms the fault, so the same tag allocates again below.
    PoolFaults::FailTag(0);
    void *again = AllocatePool(NonPagedPool, 8, PoolTag("Bad!"));
    EXPECT_NE(again, nullptr);
    FreePool(again, 0);
}

// Blocks are counted under the tag they were allocated with and freed under; a free under another
// tag leaves them counted, so a test sees a tag mismatch as well as a leak. The peak shows how
// many were held at once.
TEST(PoolTagCountsTest, WatchedTagsCountOutstandingBlocks)
{
    const uint32_t watched[] = {PoolTag("Wat1"), PoolTag("Wat2"), PoolTag("Wat3"), PoolTag("Wat4")};
    for (uint32_t tag : watched) {
        ASSERT_TRUE(PoolTagCounts::Watch(tag));
    }
    // Four watched tags fill the table. The fifth is refused until Reset empties it, as the last
    // Watch call shows.
    EXPECT_FALSE(PoolTagCounts::Watch(PoolTag("Wat5")));
    void *first = AllocatePool(PagedPool, 16, watched[0]);
    void *second = AllocatePool(PagedPool, 16, watched[0]);
    void *other = AllocatePool(PagedPool, 16, watched[3]);
    EXPECT_EQ(PoolTagCounts::Outstanding(watched[0]), 2);
    EXPECT_EQ(PoolTagCounts::Outstanding(watched[3]), 1);
    FreePool(first, watched[0]);
    // The block came from watched[0], so that count stays at 2 - 1 = 1 and watched[1] goes to 0 -
    // 1 = -1. Counts must be signed for this.
    FreePool(second, watched[1]);
    FreePool(other, watched[3]);
    FreePool(nullptr, watched[3]);
    EXPECT_EQ(PoolTagCounts::Outstanding(watched[0]), 1);
    EXPECT_EQ(PoolTagCounts::Outstanding(watched[1]), -1);
    EXPECT_EQ(PoolTagCounts::Outstanding(watched[3]), 0);
    // The most held at once stays after the frees.
    EXPECT_EQ(PoolTagCounts::Peak(watched[0]), 2);
    EXPECT_EQ(PoolTagCounts::Peak(watched[1]), 0);
    EXPECT_EQ(PoolTagCounts::Peak(watched[3]), 1);
    PoolTagCounts::Reset();
    EXPECT_EQ(PoolTagCounts::Outstanding(watched[0]), 0);
    EXPECT_EQ(PoolTagCounts::Peak(watched[0]), 0);
    EXPECT_TRUE(PoolTagCounts::Watch(PoolTag("Wat5")));
    PoolTagCounts::Reset();
}

TEST(PoolTagCountsTest, WatchedTagsCountTheHeapBytesOfTheirBlocks)
{
    const uint32_t tag = PoolTag("Wat1");
    ASSERT_TRUE(PoolTagCounts::Watch(tag));
    void *small = AllocatePool(PagedPool, 24, tag);
    void *large = AllocatePool(PagedPool, 4000, tag);
    const int64_t both = PoolTagCounts::OutstandingBytes(tag);
    EXPECT_GE(both, 4024);
    // The request is 24 + 4000 = 4024 bytes, and the slack of 64 is shared by both blocks.
    EXPECT_LT(both, 4024 + 64); // what the heap rounds each block up to, at most
    FreePool(large, tag);
    EXPECT_GE(PoolTagCounts::OutstandingBytes(tag), 24);
    EXPECT_LT(PoolTagCounts::OutstandingBytes(tag), 100);
    FreePool(small, tag);
    EXPECT_EQ(PoolTagCounts::OutstandingBytes(tag), 0);
    PoolTagCounts::Reset();
}

TEST(PoolTagTest, BytesSpellTheTagInMemoryOrder)
{
    uint32_t tag = PoolTag("QVOb");
    // Comparing memory instead of a number keeps the expectation independent of byte order.
    EXPECT_EQ(0, __builtin_memcmp(&tag, "QVOb", 4));
}
} // namespace
