/*
 * Exercises thread creation, the join and two failure paths, using an atomic that the routine sets
 * to 42 as proof of whether it ran. The success case needs a fixed order: create the context,
 * start the thread on it, wait, then delete the context. The failure cases begin with a non-empty
 * handle and require it to come back empty, with the atomic still 0.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // Junk on entry, so the null check below proves that the call wrote the context.
    QvThreadContext context = reinterpret_cast<QvThreadContext>(1);
    ASSERT_EQ(QvCreateThreadContext(&context), STATUS_SUCCESS);
    EXPECT_EQ(context, nullptr);
    QvThreadHandle handle;
    ASSERT_EQ(QvCreateThread(&handle, context, StoreArgument, &seen), STATUS_SUCCESS);
    // The routine writes to a local of this test, so the thread must have ended before the
    // function returns.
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
// A thread the kernel refuses: in a child process that may not start any more tasks (as a
// plain user with a task limit of 0; root is exempt from the limit, so it drops to nobody).
TEST(Thread, CreationFailureIsReportedAndClearsTheHandle)
{
    constexpr uid_t NOBODY = 65534;
    pid_t child = fork();
    ASSERT_NE(child, -1);
    // The child leaves through _exit, which skips the parent's inherited exit handlers. Codes 3
    // and 4 mark failed set-up, 1 a failed check.
    if (child == 0) {
        if (geteuid() == 0 && setuid(NOBODY) != 0) {
            _exit(3);
        }
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0) {
            _exit(4);
        }
        std::atomic<int> seen{0};
        QvThreadHandle handle = QvThreadHandle(7);
        STATUS status = QvCreateThread(&handle, nullptr, StoreArgument, &seen);
        _exit(status == STATUS_UNSUCCESSFUL && handle == QvThreadHandle() && seen.load() == 0 ? 0 : 1);
    }
    int result = 0;
    ASSERT_EQ(waitpid(child, &result, 0), child);
    ASSERT_TRUE(WIFEXITED(result));
    EXPECT_EQ(WEXITSTATUS(result), 0);
}
} // namespace
