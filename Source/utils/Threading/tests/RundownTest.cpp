#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "QvRundown.h"

namespace {
TEST(Rundown, WaitWithNoReferenceReturnsAtOnceAndRefusesNewOnes)
{
    QvRundownRef ref;
    QvInitializeRundown(&ref);
    ASSERT_TRUE(QvAcquireRundown(&ref));
    QvReleaseRundown(&ref);
    QvWaitForRundown(&ref);
    EXPECT_FALSE(QvAcquireRundown(&ref));
    EXPECT_FALSE(QvAcquireRundown(&ref));
}

TEST(Rundown, WaitReturnsOnlyAfterEveryActiveReferenceIsReleased)
{
    QvRundownRef ref;
    QvInitializeRundown(&ref);
    ASSERT_TRUE(QvAcquireRundown(&ref));
    ASSERT_TRUE(QvAcquireRundown(&ref));
    std::atomic<bool> returned{false};
    std::thread owner([&] {
        QvWaitForRundown(&ref);
        returned = true;
    });
    // Rundown has begun as soon as the owner swapped its wait block in.
    while (QvAcquireRundown(&ref)) {
        QvReleaseRundown(&ref);
        std::this_thread::yield();
    }
    QvReleaseRundown(&ref);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    QvReleaseRundown(&ref);
    owner.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(QvAcquireRundown(&ref));
}

// Users acquire and release in a tight loop while the owner runs the word down: once the wait
// returns no user may be inside, and none may enter afterwards.
TEST(RundownStress, AcquireAndReleaseRacingTheWait)
{
    constexpr int rounds = 100;
    constexpr int users = 4;
    for (int round = 0; round < rounds; round++) {
        QvRundownRef ref;
        QvInitializeRundown(&ref);
        std::atomic<int> inside{0};
        std::atomic<bool> entered_after{false};
        std::atomic<bool> done{false};
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int u = 0; u < users; u++) {
            threads.emplace_back([&] {
                started++;
                while (!done.load(std::memory_order_relaxed)) {
                    if (QvAcquireRundown(&ref)) {
                        inside++;
                        if (done.load()) {
                            entered_after = true;
                        }
                        inside--;
                        QvReleaseRundown(&ref);
                    }
                }
            });
        }
        while (started.load() < users) {
            std::this_thread::yield();
        }
        QvWaitForRundown(&ref);
        EXPECT_EQ(inside.load(), 0);
        done = true;
        for (auto &t : threads) {
            t.join();
        }
        ASSERT_FALSE(entered_after.load()) << "round " << round;
        ASSERT_FALSE(QvAcquireRundown(&ref));
    }
}
} // namespace
