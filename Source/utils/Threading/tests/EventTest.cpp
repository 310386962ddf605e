/*
 * Tests QvEvent in its automatic-reset and manual-reset modes: time-outs, polling, who consumes a
 * signal, and races between setting, waiting and destroying. The fixture tests pick the mode
 * through Init and leave destruction to TearDown, while the stress tests manage events of their
 * own. Waits that are expected to succeed across threads mostly carry a 10-second limit, so a lost
 * signal fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "QvEvent.h"

namespace {
using Clock = std::chrono::steady_clock;

struct EventFixture : ::testing::Test {
    // TearDown destroys it unconditionally, so every test has to call Init first.
    QvEvent event;
    void Init(bool manual, bool signalled)
    {
        ASSERT_EQ(QvInitializeEvent(&event, manual, signalled), STATUS_SUCCESS);
    }
    void TearDown() override { QvDestroyEvent(&event); }
};

TEST_F(EventFixture, UnsignalledWaitTimesOutAfterItsMilliseconds)
{
    Init(false, false);
    auto start = Clock::now();
    EXPECT_EQ(QvWaitForEvent(&event, 50), STATUS_TIMEOUT);
    auto elapsed = Clock::now() - start;
    // The lower bound is exact, since a wait must not end early; the upper one is loose to allow
    // for a busy machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(50));
    EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST_F(EventFixture, ZeroMillisecondsPollsWithoutWaiting)
{
    Init(true, false);
    EXPECT_EQ(QvWaitForEvent(&event, 0), STATUS_TIMEOUT);
    QvSetEvent(&event);
    EXPECT_EQ(QvWaitForEvent(&event, 0), STATUS_SUCCESS);
}

TEST_F(EventFixture, AutomaticResetIsClearedByTheWaiterThatWakes)
{
    Init(false, true);
    EXPECT_TRUE(QvIsEventSet(&event));
    EXPECT_EQ(QvWaitForEvent(&event, QV_WAIT_INFINITE), STATUS_SUCCESS);
    EXPECT_FALSE(QvIsEventSet(&event));
    EXPECT_EQ(QvWaitForEvent(&event, 10), STATUS_TIMEOUT);
}

TEST_F(EventFixture, ManualResetStaysSignalledUntilReset)
{
    Init(true, false);
    QvSetEvent(&event);
    EXPECT_EQ(QvWaitForEvent(&event, QV_WAIT_INFINITE), STATUS_SUCCESS);
    // Succeeds without waiting only if the wait before it left the signal in place.
    EXPECT_EQ(QvWaitForEvent(&event, 0), STATUS_SUCCESS);
    EXPECT_TRUE(QvIsEventSet(&event));
    QvResetEvent(&event);
    EXPECT_FALSE(QvIsEventSet(&event));
    EXPECT_EQ(QvWaitForEvent(&event, 10), STATUS_TIMEOUT);
}

TEST_F(EventFixture, SetWakesABlockedWaiter)
{
    Init(false, false);
    // Starts as a failure, so a wait that never stored its result cannot pass for a success.
    std::atomic<STATUS> result{STATUS_UNSUCCESSFUL};
    std::thread waiter([&] { result = QvWaitForEvent(&event, 10000); });
    // Makes it likely that the waiter is already blocked. If it is late, the event keeps the
    // signal and the wait still succeeds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    QvSetEvent(&event);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_SUCCESS);
    EXPECT_FALSE(QvIsEventSet(&event));
}

// Each automatic-reset signal releases exactly one waiter; a manual-reset set releases all.
TEST_F(EventFixture, AutomaticResetReleasesOneWaiterPerSet)
{
    Init(false, false);
    constexpr int waiters = 4;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; i++) {
        threads.emplace_back([&] {
            if (QvWaitForEvent(&event, 10000) == STATUS_SUCCESS) {
                woken++;
            }
        });
    }
    for (int i = 1; i <= waiters; i++) {
        QvSetEvent(&event);
        // The next set has to wait until this signal is taken: setting an event that is still set
        // would merge two signals into one and leave a waiter without its own.
        while (woken.load() < i) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(woken.load(), i);
    }
    for (auto &t : threads) {
        t.join();
    }
}

TEST_F(EventFixture, ManualResetReleasesEveryWaiter)
{
    Init(true, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&] {
            if (QvWaitForEvent(&event, 10000) == STATUS_SUCCESS) {
                woken++;
            }
        });
    }
    // A thread that starts waiting only after this still gets through, because the event stays
    // set.
    QvSetEvent(&event);
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 4);
}

// The waiter owns the event on its stack and destroys it the moment its wait returns; the
// setting thread must be done with it by then. Under ThreadSanitizer or ASan a wake-up after
// the unlock shows here as a use of freed memory.
TEST(EventStress, EventOnTheWaitersStackSurvivesTheSetter)
{
    constexpr int rounds = 2000;
    std::atomic<QvEvent *> shared{nullptr};
    std::thread setter([&] {
        for (int i = 0; i < rounds; i++) {
            QvEvent *event;
            // The exchange empties the slot as it takes the pointer, so each event is set once.
            while ((event = shared.exchange(nullptr)) == nullptr) {
                std::this_thread::yield();
            }
            QvSetEvent(event);
        }
    });
    for (int i = 0; i < rounds; i++) {
        auto *event = new QvEvent;
        // Odd rounds use manual reset and even rounds automatic, so both paths are raced.
        QvInitializeEvent(event, (i & 1) != 0, false);
        // Published only once initialised. The slot is empty by now, since the previous wait could
        // not return before the setter had taken that event.
        shared.store(event);
        ASSERT_EQ(QvWaitForEvent(event, QV_WAIT_INFINITE), STATUS_SUCCESS);
        QvDestroyEvent(event);
        delete event;
    }
    setter.join();
}

// Producer and consumer hand signals over an automatic-reset event; no signal may be lost
// when set and wait race.
TEST(EventStress, PingPongLosesNoSignal)
{
    QvEvent ping, pong;
    QvInitializeEvent(&ping, false, false);
    QvInitializeEvent(&pong, false, false);
    constexpr int rounds = 5000;
    std::thread other([&] {
        for (int i = 0; i < rounds; i++) {
            ASSERT_EQ(QvWaitForEvent(&ping, 10000), STATUS_SUCCESS);
            QvSetEvent(&pong);
        }
    });
    for (int i = 0; i < rounds; i++) {
        // The next ping is sent only after the pong, so neither event ever holds more than one
        // signal and no two sets can merge.
        QvSetEvent(&ping);
        ASSERT_EQ(QvWaitForEvent(&pong, 10000), STATUS_SUCCESS);
    }
    other.join();
    QvDestroyEvent(&ping);
    QvDestroyEvent(&pong);
}
} // namespace
