// Each thread's root contexts: one per bus it is throwing on at once, found without any lock and
// seen by no other thread.
#include <gtest/gtest.h>

#include <thread>

#include "EventBusHelpers.h"

namespace {

TEST(ContextHeapRoots, EachThreadHasOneRootPerHeapOfItsOwn)
{
    ContextHeap first;
    ContextHeap second;
    QVThrowContext outer{};
    QVThrowContext inner{};
    QVThrowContext again{};
    EXPECT_EQ(first.FindRoot(), nullptr);

    // A receiver of the first bus throws on the second one.
    ASSERT_EQ(first.InsertRoot(&outer), STATUS_SUCCESS);
    ASSERT_EQ(second.InsertRoot(&inner), STATUS_SUCCESS);
    EXPECT_EQ(first.FindRoot(), &outer);
    EXPECT_EQ(second.FindRoot(), &inner);
    EXPECT_EQ(first.InsertRoot(&again), STATUS_ADDRESS_ALREADY_EXISTS);

    std::thread other([&] {
        EXPECT_EQ(first.FindRoot(), nullptr);
        EXPECT_EQ(second.FindRoot(), nullptr);
        QVThrowContext own{};
        EXPECT_EQ(first.InsertRoot(&own), STATUS_SUCCESS);
        EXPECT_EQ(first.FindRoot(), &own);
        first.RemoveRoot(&own);
    });
    other.join();
    EXPECT_EQ(first.FindRoot(), &outer);

    // The older root can go first.
    first.RemoveRoot(&outer);
    EXPECT_EQ(first.FindRoot(), nullptr);
    EXPECT_EQ(second.FindRoot(), &inner);
    second.RemoveRoot(&inner);
    EXPECT_EQ(second.FindRoot(), nullptr);
}

} // namespace
