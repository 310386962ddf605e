/*
 * Checks that the filter answers 1 even for null arguments, refuses an interface it lacks, and
 * leaves the live object count as it was.
 */
#include <gtest/gtest.h>

#include "ObjectLifetime.h"
#include "PassFilter.h"
#include "Pool.h"

namespace {
TEST(PassFilter, PassesEveryEventAndAnswersItsInterfaces)
{
    int32_t live = GetLiveObjectCount();
    IObject *object = nullptr;
    ASSERT_EQ(PassFilterFactory(nullptr, &object), STATUS_SUCCESS);
    IFilter *filter = nullptr;
    ASSERT_EQ(QueryInterfaceAs(object, &filter), STATUS_SUCCESS);
    EXPECT_EQ(filter->Evaluate(nullptr, nullptr), 1);
    void *other = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IActor, &other), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(other, nullptr);
    filter->Release();
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(GetLiveObjectCount(), live);
}

TEST(PassFilter, AllocationFailure)
{
    // The factory's first allocation is made to fail; Reset keeps the fault from reaching later
    // tests.
    PoolFaults::FailNth(1);
    IObject *object = nullptr;
    EXPECT_EQ(PassFilterFactory(nullptr, &object), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(object, nullptr);
    PoolFaults::Reset();
}
} // namespace
