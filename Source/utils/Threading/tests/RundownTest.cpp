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
// returns no user may be inside, and none may enter afterwards. The users live across all
// rounds; each round runs a fresh word down.
TEST(RundownStress, AcquireAndReleaseRacingTheWait)
{
    constexpr int rounds = 200;
    constexpr int users = 4;
    struct Round {
        QvRundownRef Ref;
        std::atomic<int> Inside{0};
        std::atomic<bool> Over{false};
        std::atomic<bool> EnteredAfter{false};
    };
    std::vector<Round> all(rounds);
    std::atomic<Round *> current{&all[0]};
    std::atomic<uint64_t> acquisitions{0};
    std::atomic<bool> stop{false};
    for (Round &round : all) {
        QvInitializeRundown(&round.Ref);
    }
    std::vector<std::thread> threads;
    for (int u = 0; u < users; u++) {
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                Round *round = current.load();
                if (QvAcquireRundown(&round->Ref)) {
                    round->Inside++;
                    if (round->Over.load()) {
                        round->EnteredAfter = true;
                    }
                    round->Inside--;
                    QvReleaseRundown(&round->Ref);
                    acquisitions++;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (int i = 0; i < rounds; i++) {
        Round &round = all[i];
        current = &round;
        // Let the users get going on this word before running it down.
        const uint64_t target = acquisitions.load() + 20;
        while (acquisitions.load() < target) {
            std::this_thread::yield();
        }
        QvWaitForRundown(&round.Ref);
        EXPECT_EQ(round.Inside.load(), 0) << "round " << i;
        round.Over = true;
        EXPECT_FALSE(QvAcquireRundown(&round.Ref));
    }
    stop = true;
    for (auto &t : threads) {
        t.join();
    }
    for (int i = 0; i < rounds; i++) {
        EXPECT_FALSE(all[i].EnteredAfter.load()) << "round " << i;
    }
}
} // namespace
