/*
 * Checks how waiters, registries and signals fit together. Registering a waiter yields a non-zero
 * sequence, or 0 when the registry is full; a signal then makes the wait return the sequence of
 * the registration it came through. In wake mode the signals sent before a wait are used up by
 * that one wait, while pending mode also raises the waiter's Pending count and keeps waits
 * returning until a reset, an unregistration or the registry's destruction takes it back. Two
 * tests run a signalling thread against waiting ones to catch lost wake-ups and wrong sequences.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Pool.h"
#include "QvWaiter.h"

namespace {
struct WaiterFixture : ::testing::Test {
    Waiter waiter;
    std::vector<WaiterRegistry *> registries;

    void SetUp() override { ASSERT_EQ(InitializeWaiter(&waiter, false), STATUS_SUCCESS); }
    void TearDown() override
    {
        // Registries go before the waiter: destroying one takes its pending signal back from
        // waiters still registered, as after a test that stopped early, so the waiter must still
        // exist.
        for (WaiterRegistry *r : registries) {
            DestroyWaiterRegistry(r);
            delete r;
        }
        DestroyWaiter(&waiter);
    }
    WaiterRegistry *NewRegistry(uint32_t mode, uint32_t slots)
    {
        auto *registry = new WaiterRegistry;
        // EXPECT, not ASSERT: the fatal form returns without a value and does not compile in a
        // function that returns a pointer.
        EXPECT_EQ(InitializeWaiterRegistry(mode, slots, registry), STATUS_SUCCESS);
        registries.push_back(registry);
        return registry;
    }
};

TEST_F(WaiterFixture, FullRegistryReturnsZeroAndAFreedSlotIsReused)
{
    WaiterRegistry *registry = NewRegistry(WAITER_MODE_WAKE, 2);
    Waiter a, b, c;
    for (Waiter *w : {&a, &b, &c}) {
        InitializeWaiter(w, false);
    }
    // Both waiters get 1, so a sequence is numbered per waiter and is not a slot index. The
    // refused registration of c uses up no number: its first success below is still 1.
    EXPECT_EQ(RegisterWaiter(registry, &a), 1u);
    EXPECT_EQ(RegisterWaiter(registry, &b), 1u);
    EXPECT_EQ(RegisterWaiter(registry, &c), 0u);
    UnregisterWaiter(registry, &a);
    EXPECT_EQ(RegisterWaiter(registry, &c), 1u);
    UnregisterWaiter(registry, &b);
    UnregisterWaiter(registry, &c);
    for (Waiter *w : {&a, &b, &c}) {
        DestroyWaiter(w);
    }
}

TEST_F(WaiterFixture, SlotAllocationFailureIsReported)
{
    WaiterRegistry registry;
    PoolFaults::FailNth(1);
    EXPECT_EQ(InitializeWaiterRegistry(WAITER_MODE_WAKE, 4, &registry), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
}

// A waiter in two registries learns which one woke it from the returned sequence.
TEST_F(WaiterFixture, WaitReturnsTheSequenceOfTheSignallingRegistration)
{
    WaiterRegistry *first = NewRegistry(WAITER_MODE_WAKE, 2);
    WaiterRegistry *second = NewRegistry(WAITER_MODE_WAKE, 2);
    uint64_t s1 = RegisterWaiter(first, &waiter);
    uint64_t s2 = RegisterWaiter(second, &waiter);
    // Both numbers come from the same waiter, and they must differ for a wait's result to tell the
    // registries apart.
    ASSERT_NE(s1, s2);
    EXPECT_EQ(WaitOnWaiter(&waiter, 10), WAITER_RESULT_TIMEOUT);
    SignalWaiters(second);
    EXPECT_EQ(WaitOnWaiter(&waiter, 10), s2);
    // Wake mode: the automatic-reset event was consumed by that wait.
    EXPECT_EQ(WaitOnWaiter(&waiter, 10), WAITER_RESULT_TIMEOUT);
    SignalWaiters(first);
    // The signal came before this wait, so it returns at once; a lost signal would hang the test
    // here.
    EXPECT_EQ(WaitOnWaiter(&waiter, QV_WAIT_INFINITE), s1);
    UnregisterWaiter(first, &waiter);
    UnregisterWaiter(second, &waiter);
}

// A signal that finds the waiter's event still set leaves it set but still names itself.
TEST_F(WaiterFixture, ASignalBeforeTheWaitTakesItsEventNamesTheLastRegistry)
{
    WaiterRegistry *first = NewRegistry(WAITER_MODE_WAKE, 2);
    WaiterRegistry *second = NewRegistry(WAITER_MODE_WAKE, 2);
    RegisterWaiter(first, &waiter);
    uint64_t s2 = RegisterWaiter(second, &waiter);
    SignalWaiters(first);
    SignalWaiters(second);
    SignalWaiters(second);
    // Three signals fold into one wake-up: the wait gives s2 from the latest signal, the earlier
    // one from first is overwritten, and nothing is left for the next wait.
    EXPECT_EQ(WaitOnWaiter(&waiter, 10), s2);
    EXPECT_EQ(WaitOnWaiter(&waiter, 10), WAITER_RESULT_TIMEOUT);
    // Wake mode counts nothing, so a reset takes nothing back: the next signal wakes as ever.
    ResetWaiters(first);
    SignalWaiters(first);
    EXPECT_NE(WaitOnWaiter(&waiter, 10), WAITER_RESULT_TIMEOUT);
    UnregisterWaiter(first, &waiter);
    UnregisterWaiter(second, &waiter);
}

// A waiter that checks its state after every wake-up, against a signaller that changes that
// state just before signalling: no change may go unseen until the long time-out.
TEST_F(WaiterFixture, NoSignalIsLostBetweenTheWakeUpAndTheCheck)
{
    WaiterRegistry *registry = NewRegistry(WAITER_MODE_WAKE, 2);
    RegisterWaiter(registry, &waiter);
    constexpr uint32_t ROUNDS = 20000;
    std::atomic<uint32_t> produced{0};
    std::thread signaller([&] {
        for (uint32_t i = 0; i < ROUNDS; i++) {
            // Relaxed order means the counter itself synchronises nothing; the signal and the wait
            // must make the new value visible to the woken thread.
            produced.fetch_add(1, std::memory_order_relaxed);
            SignalWaiters(registry);
            if (i % 64 == 0) {
                std::this_thread::yield();
            }
        }
    });
    uint32_t seen = 0;
    bool timedOut = false;
    while (seen < ROUNDS && !timedOut) {
        // Waits only when nothing new shows. If seen is 5 and produced is already 7, seen jumps to
        // 7 and the event may stay set; the next wait then returns early and the loop simply
        // checks again.
        if (produced.load(std::memory_order_relaxed) == seen) {
            timedOut = WaitOnWaiter(&waiter, 10000) == WAITER_RESULT_TIMEOUT;
        }
        seen = produced.load(std::memory_order_relaxed);
    }
    // Joined even after a time-out, since the thread uses the registry and the local counter until
    // its last round.
    signaller.join();
    EXPECT_FALSE(timedOut);
    UnregisterWaiter(registry, &waiter);
}

TEST_F(WaiterFixture, PendingModeKeepsTheWaiterAwakeUntilReset)
{
    WaiterRegistry *registry = NewRegistry(WAITER_MODE_PENDING, 2);
    uint64_t sequence = RegisterWaiter(registry, &waiter);
    SignalWaiters(registry);
    SignalWaiters(registry);
    // Two signals through one registration count once: Pending counts registrations with an
    // outstanding signal, not signals.
    EXPECT_EQ(waiter.Pending.load(), 1);
    for (int i = 0; i < 3; i++) {
        // These waits return because Pending is non-zero and leave the event set, which is why one
        // more wait succeeds after the reset.
        EXPECT_EQ(WaitOnWaiter(&waiter, 10), sequence);
    }
    ResetWaiters(registry);
    EXPECT_EQ(waiter.Pending.load(), 0);
    // The event set by the last signal is still set: one wait consumes it, the next blocks.
    EXPECT_EQ(WaitOnWaiter(&waiter, 0), sequence);
    EXPECT_EQ(WaitOnWaiter(&waiter, 10), WAITER_RESULT_TIMEOUT);
    UnregisterWaiter(registry, &waiter);
}

TEST_F(WaiterFixture, UnregisterAndDestroyTakeBackPendingSignals)
{
    WaiterRegistry *kept = NewRegistry(WAITER_MODE_PENDING, 1);
    RegisterWaiter(kept, &waiter);
    SignalWaiters(kept);
    // Made by hand instead of through NewRegistry, so that TearDown does not destroy it a second
    // time.
    auto *dropped = new WaiterRegistry;
    ASSERT_EQ(InitializeWaiterRegistry(WAITER_MODE_PENDING, 3, dropped), STATUS_SUCCESS);
    RegisterWaiter(dropped, &waiter);
    SignalWaiters(dropped);
    // One from each registry: 1 for kept plus 1 for dropped.
    EXPECT_EQ(waiter.Pending.load(), 2);
    // The result is the slot count given at initialization, 3, although only one slot was in use.
    // Destruction also lowers Pending from 2 to 1.
    EXPECT_EQ(DestroyWaiterRegistry(dropped), 3u);
    delete dropped;
    EXPECT_EQ(waiter.Pending.load(), 1);
    UnregisterWaiter(kept, &waiter);
    EXPECT_EQ(waiter.Pending.load(), 0);
}

TEST_F(WaiterFixture, SignalFromAnotherThreadWakesABlockedWait)
{
    WaiterRegistry *registry = NewRegistry(WAITER_MODE_WAKE, 4);
    uint64_t sequence = RegisterWaiter(registry, &waiter);
    std::atomic<uint64_t> result{0};
    std::thread blocked([&] { result = WaitOnWaiter(&waiter, 10000); });
    // The other thread may not have reached its wait yet. The event stays set until a wait takes
    // it, so either order gives the same result.
    SignalWaiters(registry);
    blocked.join();
    EXPECT_EQ(result.load(), sequence);
    UnregisterWaiter(registry, &waiter);
}

// One signalling thread, several waiters registering and unregistering meanwhile.
TEST_F(WaiterFixture, StressSignalAgainstRegistrationChurn)
{
    // Three slots for four threads, so registrations can also meet a full registry and get 0,
    // which the loop skips.
    WaiterRegistry *registry = NewRegistry(WAITER_MODE_PENDING, 3);
    std::atomic<bool> stop{false};
    std::thread signaller([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            SignalWaiters(registry);
            ResetWaiters(registry);
        }
    });
    std::vector<std::thread> threads;
    std::atomic<bool> bad{false};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            Waiter own;
            InitializeWaiter(&own, false);
            for (int i = 0; i < 2000; i++) {
                uint64_t sequence = RegisterWaiter(registry, &own);
                if (sequence == 0) {
                    continue;
                }
                // A wake-up may still carry an earlier registration's sequence (its signal
                // arrived after that wait), never a later one.
                uint64_t result = WaitOnWaiter(&own, 1);
                // Running out of the short wait is acceptable here, so the time-out value is left
                // out of the comparison.
                if (result > sequence && result != WAITER_RESULT_TIMEOUT) {
                    bad = true;
                }
                UnregisterWaiter(registry, &own);
                // This waiter is in no other registry, so unregistering must bring Pending back to
                // 0 even when a signal or reset runs at the same moment.
                if (own.Pending.load() != 0) {
                    bad = true;
                }
            }
            DestroyWaiter(&own);
        });
    }
    // The workers are joined while signals still flow, so even their last unregistrations are
    // contested; only then is the signaller stopped.
    for (auto &t : threads) {
        t.join();
    }
    stop = true;
    signaller.join();
    EXPECT_FALSE(bad.load());
}
} // namespace
