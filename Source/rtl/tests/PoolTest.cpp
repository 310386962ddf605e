#include <gtest/gtest.h>

#include "Pool.h"

namespace {
struct PoolTest : ::testing::Test {
    void TearDown() override { PoolFaults::Reset(); }
};

TEST_F(PoolTest, ZeroSizeGivesAFreeableBlock)
{
    void *block = AllocatePool(NonPagedPool, 0, PoolTag("Test"));
    ASSERT_NE(block, nullptr);
    FreePool(block, PoolTag("Test"));
    FreePool(nullptr, PoolTag("Test"));
}

TEST_F(PoolTest, NthAllocationFails)
{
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
    PoolFaults::FailTag(0);
    void *again = AllocatePool(NonPagedPool, 8, PoolTag("Bad!"));
    EXPECT_NE(again, nullptr);
    FreePool(again, 0);
}

TEST(PoolTagTest, BytesSpellTheTagInMemoryOrder)
{
    uint32_t tag = PoolTag("QVOb");
    EXPECT_EQ(0, __builtin_memcmp(&tag, "QVOb", 4));
}
} // namespace
