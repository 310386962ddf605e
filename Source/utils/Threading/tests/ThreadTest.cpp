#include <gtest/gtest.h>

#include <atomic>

#include "Pool.h"
#include "QvThread.h"

namespace {
void StoreArgument(void *argument)
{
    static_cast<std::atomic<int> *>(argument)->store(42);
}

TEST(Thread, RunsTheRoutineWithItsArgumentAndJoins)
{
    std::atomic<int> seen{0};
    QvThreadContext context = reinterpret_cast<QvThreadContext>(1);
    ASSERT_EQ(QvCreateThreadContext(&context), STATUS_SUCCESS);
    EXPECT_EQ(context, nullptr);
    QvThreadHandle handle;
    ASSERT_EQ(QvCreateThread(&handle, context, StoreArgument, &seen), STATUS_SUCCESS);
    QvWaitForThread(&handle, context);
    EXPECT_EQ(seen.load(), 42);
    QvWaitForThread(nullptr, context);
    QvDeleteThreadContext(context);
}

TEST(Thread, StartBlockAllocationFailureIsReportedAndClearsTheHandle)
{
    std::atomic<int> seen{0};
    QvThreadHandle handle = QvThreadHandle(7);
    PoolFaults::FailNth(1);
    EXPECT_EQ(QvCreateThread(&handle, nullptr, StoreArgument, &seen), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    EXPECT_EQ(handle, QvThreadHandle());
    EXPECT_EQ(seen.load(), 0);
}
} // namespace
