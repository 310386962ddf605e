/*
 * Tests the keyed callback registry: call order, allocation failure, changes made from inside a
 * running callback, and races between threads. The single-threaded tests mostly register Record
 * with a Recorder as its context; each call appends the recorder's id to a shared Journal and then
 * runs the optional action, so the expected vector spells out the exact sequence of calls. The
 * registry is shared by the whole process, so the fixture sets it up and tears it down around each
 * test, and a test unregisters its callbacks before their contexts go out of scope. The threaded
 * tests bring contexts of their own built on atomics.
 */
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Pool.h"
#include "QvCallbacks.h"
#include "QvEvent.h"

namespace {
constexpr uint32_t KEY_A = 100;
constexpr uint32_t KEY_B = 101;

struct CallbackFixture : ::testing::Test {
    void SetUp() override { ASSERT_EQ(InitializeCallbacks(), STATUS_SUCCESS); }
    void TearDown() override
    {
        // Injected failures are cleared first, so a test that stops at a failed assertion cannot
        // leave a pool tag failing for the tear-down or for the next test.
        PoolFaults::Reset();
        UninitializeCallbacks();
    }
};

// What every recording callback writes into.
struct Journal {
    // Guards Add only. The tests read Calls without it, which works because they invoke these
    // callbacks on their own thread.
    std::mutex Lock;
    std::vector<int> Calls;
    void Add(int id)
    {
        std::lock_guard<std::mutex> guard(Lock);
        Calls.push_back(id);
    }
};

struct Recorder {
    Journal *Log;
    int Id;
    // Null until Register fills it in; CallbacksMayRegisterAndInvokeOtherKeys relies on that to
    // register its inner recorder once.
    CallbackHandle Handle = nullptr;
    // Optional action run inside the callback, after recording.
    void (*Action)(Recorder *self, void *data) = nullptr;
    void *ActionArgument = nullptr;
};

void Record(uint32_t, void *context, void *data)
{
    auto *self = static_cast<Recorder *>(context);
    self->Log->Add(self->Id);
    // The id is already in the journal here, so calls made by a nested invocation appear after the
    // call that started it.
    if (self->Action != nullptr) {
        self->Action(self, data);
    }
}

void Register(uint32_t key, Recorder *recorder)
{
    // The recorder itself is the context, so it must stay at its address until it is unregistered.
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(RegisterCallback(key, Record, recorder, &recorder->Handle), STATUS_SUCCESS);
}

size_t HeapBytesInUse()
{
    // Counts whatever the process has allocated, so a reading means something only when compared
    // with an earlier one.
    return mallinfo2().uordblks;
}

TEST_F(CallbackFixture, CallsEveryRegistrationOfTheKeyInRegistrationOrderWithItsData)
{
    Journal log;
    Recorder r1{&log, 1}, r2{&log, 2}, r3{&log, 3}, other{&log, 9};
    Register(KEY_A, &r1);
    // Registered between two KEY_A entries, so mixing up the keys would put a 9 into the journal.
    Register(KEY_B, &other);
    Register(KEY_A, &r2);
    Register(KEY_A, &r3);
    int payload = 0;
    uint32_t seenKey = 0;
    void *seenData = nullptr;
    // The callback below captures nothing, so the places for its results travel through the
    // context pointer.
    struct Capture {
        uint32_t *Key;
        void **Data;
    } capture{&seenKey, &seenData};
    CallbackHandle captureHandle;
    ASSERT_EQ(RegisterCallback(
                  KEY_A,
                  [](uint32_t key, void *context, void *data) {
                      *static_cast<Capture *>(context)->Key = key;
                      *static_cast<Capture *>(context)->Data = data;
                  },
                  &capture, &captureHandle),
              STATUS_SUCCESS);
    InvokeCallbacks(KEY_A, &payload);
    EXPECT_EQ(log.Calls, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(seenKey, KEY_A);
    EXPECT_EQ(seenData, &payload);
    InvokeCallbacks(KEY_B + 1, nullptr); // no such key
    EXPECT_EQ(log.Calls.size(), 3u);
    for (Recorder *r : {&r1, &r2, &r3, &other}) {
        UnregisterCallback(r->Handle);
    }
    UnregisterCallback(captureHandle);
    InvokeCallbacks(KEY_A, &payload);
    EXPECT_EQ(log.Calls.size(), 3u);
}

TEST_F(CallbackFixture, AllocationFailuresAreReportedAndLeaveTheKeyUsable)
{
    Journal log;
    Recorder r{&log, 1};
    // The key node's allocation, then the registration's (whose key node is given back).
    for (uint32_t tag : {PoolTag("QVCk"), PoolTag("QVCb")}) {
        PoolFaults::FailTag(tag);
        CallbackHandle handle = nullptr;
        EXPECT_EQ(RegisterCallback(KEY_A, Record, &r, &handle), STATUS_INSUFFICIENT_RESOURCES) << tag;
        // Exactly one injected failure shows that the intended allocation was reached and refused;
        // for the second tag it also means the key node before it was allocated.
        EXPECT_EQ(PoolFaults::InjectedFailures(), 1u);
        PoolFaults::Reset();
        // A failed registration must leave no entry behind that an invocation could still call.
        InvokeCallbacks(KEY_A, nullptr);
        EXPECT_TRUE(log.Calls.empty()) << tag;
    }
    Register(KEY_A, &r);
    InvokeCallbacks(KEY_A, nullptr);
    EXPECT_EQ(log.Calls, (std::vector<int>{1}));
    UnregisterCallback(r.Handle);
}

TEST_F(CallbackFixture, CallbackUnregisteringItselfIsNotCalledAgainAndTheOthersStillRun)
{
    Journal log;
    Recorder r1{&log, 1}, r2{&log, 2}, r3{&log, 3};
    // Unregistering waits for a call in progress on another thread, as a later test shows; from
    // inside its own callback it must return instead of waiting for itself. The first pass records
    // 1, 2, 3 and the second only 1, 3.
    r2.Action = [](Recorder *self, void *) { UnregisterCallback(self->Handle); };
    Register(KEY_A, &r1);
    Register(KEY_A, &r2);
    Register(KEY_A, &r3);
    InvokeCallbacks(KEY_A, nullptr);
    InvokeCallbacks(KEY_A, nullptr);
    EXPECT_EQ(log.Calls, (std::vector<int>{1, 2, 3, 1, 3}));
    UnregisterCallback(r1.Handle);
    UnregisterCallback(r3.Handle);
}

// A callback that unregisters another registration of its key (one already called, one not
// yet called) from inside the loop: neither is called afterwards and both are freed when the
// loop ends. Repeated so that a leaked registration shows as heap growth.
TEST_F(CallbackFixture, RegistrationsUnregisteredFromInsideACallbackAreFreedWhenTheLoopEnds)
{
    auto scenario = [] {
        Journal log;
        Recorder before{&log, 1}, actor{&log, 2}, after{&log, 3};
        struct Targets {
            Recorder *Before, *After;
        } targets{&before, &after};
        actor.ActionArgument = &targets;
        actor.Action = [](Recorder *self, void *) {
            auto *t = static_cast<Targets *>(self->ActionArgument);
            // The actor stays registered and runs again in the second pass. Clearing the targets
            // keeps it from unregistering the same handles twice.
            if (t->Before != nullptr) {
                UnregisterCallback(t->Before->Handle);
                UnregisterCallback(t->After->Handle);
                *t = Targets{};
            }
        };
        Register(KEY_A, &before);
        Register(KEY_A, &actor);
        Register(KEY_A, &after);
        InvokeCallbacks(KEY_A, nullptr);
        InvokeCallbacks(KEY_A, nullptr);
        // The first pass records 1 and 2, and the actor removes the third entry before its turn;
        // the second pass finds only the actor and records another 2.
        EXPECT_EQ(log.Calls, (std::vector<int>{1, 2, 2}));
        UnregisterCallback(actor.Handle);
    };
    scenario(); // warm the allocator up
    const size_t baseline = HeapBytesInUse();
    for (int i = 0; i < 500; i++) {
        scenario();
    }
    // One block leaked per round would add 500 blocks, at 16 bytes each already 8000 bytes, so the
    // 4096 bytes of slack absorb allocator noise but not a leak.
    EXPECT_LT(HeapBytesInUse(), baseline + 4096);
}

// Invoking the same key again from inside a callback that has unregistered itself: the inner
// loop skips it, and only the outer loop (which holds the running call) frees it.
TEST_F(CallbackFixture, NestedInvocationAfterSelfUnregisterDoesNotDeadlock)
{
    Journal log;
    Recorder self{&log, 1}, other{&log, 2};
    self.Action = [](Recorder *me, void *data) {
        // Null data marks the outer call. The nested one passes a non-null pointer, so the action
        // could not recurse without end even if it were called again.
        if (data == nullptr) {
            UnregisterCallback(me->Handle);
            int nested = 1;
            InvokeCallbacks(KEY_A, &nested);
        }
    };
    Register(KEY_A, &self);
    Register(KEY_A, &other);
    InvokeCallbacks(KEY_A, nullptr);
    // The outer loop records 1, the nested loop skips the unregistered entry and records 2, then
    // the outer loop goes on to the other entry and records 2 again.
    EXPECT_EQ(log.Calls, (std::vector<int>{1, 2, 2}));
    UnregisterCallback(other.Handle);
}

TEST_F(CallbackFixture, CallbacksMayRegisterAndInvokeOtherKeys)
{
    Journal log;
    Recorder inner{&log, 2}, outer{&log, 1};
    outer.ActionArgument = &inner;
    outer.Action = [](Recorder *me, void *) {
        auto *in = static_cast<Recorder *>(me->ActionArgument);
        // Registers on the first call only, since a second registration would overwrite the handle
        // needed to remove the first.
        if (in->Handle == nullptr) {
            Register(KEY_B, in);
        }
        InvokeCallbacks(KEY_B, nullptr);
    };
    Register(KEY_A, &outer);
    InvokeCallbacks(KEY_A, nullptr);
    EXPECT_EQ(log.Calls, (std::vector<int>{1, 2}));
    UnregisterCallback(outer.Handle);
    UnregisterCallback(inner.Handle);
}

TEST_F(CallbackFixture, UnregisterFromAnotherThreadWaitsForTheCallInProgress)
{
    struct Blocker {
        QvEvent Entered, Release;
        std::atomic<bool> Finished{false};
    } blocker;
    QvInitializeEvent(&blocker.Entered, true, false);
    QvInitializeEvent(&blocker.Release, true, false);
    CallbackHandle handle;
    ASSERT_EQ(RegisterCallback(
                  KEY_A,
                  [](uint32_t, void *context, void *) {
                      auto *b = static_cast<Blocker *>(context);
                      QvSetEvent(&b->Entered);
                      QvWaitForEvent(&b->Release, QV_WAIT_INFINITE);
                      b->Finished = true;
                  },
                  &blocker, &handle),
              STATUS_SUCCESS);
    std::thread invoker([] { InvokeCallbacks(KEY_A, nullptr); });
    // The callback must be running before the other thread unregisters it; otherwise the
    // unregistration could come first and return with nothing to wait for.
    ASSERT_EQ(QvWaitForEvent(&blocker.Entered, 10000), STATUS_SUCCESS);
    std::atomic<bool> unregistered{false};
    std::thread unregisterer([&] {
        UnregisterCallback(handle);
        unregistered = true;
        // Finished is the last thing the callback writes, so finding it set here shows that
        // UnregisterCallback outlasted the call.
        EXPECT_TRUE(blocker.Finished.load());
    });
    // Gives an unregistration that fails to wait the time to show itself. A slow machine cannot
    // make the check below fail, because the callback stays blocked until Release is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(unregistered.load());
    QvSetEvent(&blocker.Release);
    unregisterer.join();
    invoker.join();
    EXPECT_TRUE(unregistered.load());
    QvDestroyEvent(&blocker.Entered);
    QvDestroyEvent(&blocker.Release);
}

// Invokers, registrars and unregistrars on one key at once. Once UnregisterCallback has
// returned its callback must never run again; the context is destroyed right after.
TEST_F(CallbackFixture, StressRegisterUnregisterAgainstInvokers)
{
    struct Victim {
        std::atomic<bool> Gone{false};
        std::atomic<bool> CalledAfterGone{false};
    };
    auto check = [](uint32_t, void *context, void *) {
        auto *v = static_cast<Victim *>(context);
        // Gone is set only after UnregisterCallback has returned, so a call that sees it started
        // or continued too late.
        if (v->Gone.load()) {
            v->CalledAfterGone = true;
        }
    };
    std::atomic<bool> stop{false};
    std::atomic<bool> violation{false};
    std::vector<std::thread> invokers;
    for (int i = 0; i < 3; i++) {
        invokers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                InvokeCallbacks(KEY_A, nullptr);
            }
        });
    }
    std::vector<std::thread> churners;
    for (int i = 0; i < 2; i++) {
        churners.emplace_back([&] {
            for (int round = 0; round < 1500; round++) {
                auto *victim = new Victim;
                CallbackHandle handle;
                if (RegisterCallback(KEY_A, check, victim, &handle) != STATUS_SUCCESS) {
                    violation = true;
                    delete victim;
                    continue;
                }
                // Yielding in one round of three varies the timing: some registrations live long
                // enough to be called, others are removed at once.
                if (round % 3 == 0) {
                    std::this_thread::yield();
                }
                UnregisterCallback(handle);
                victim->Gone = true;
                // Leaves a late call a chance to mark the victim before it is checked and deleted.
                std::this_thread::yield();
                if (victim->CalledAfterGone.load()) {
                    violation = true;
                }
                delete victim;
            }
        });
    }
    // The churners finish first and the invokers stop after them, so all 3000 rounds run against
    // live invocations.
    for (auto &t : churners) {
        t.join();
    }
    stop = true;
    for (auto &t : invokers) {
        t.join();
    }
    EXPECT_FALSE(violation.load());
}

// Callbacks that unregister themselves while other threads invoke the same key.
TEST_F(CallbackFixture, StressSelfUnregisterWhileOtherThreadsInvoke)
{
    struct Once {
        CallbackHandle Handle;
        std::atomic<int> Calls{0};
        std::atomic<bool> Unregistered{false};
    };
    auto selfRemove = [](uint32_t, void *context, void *) {
        auto *o = static_cast<Once *>(context);
        o->Calls++;
        bool expected = false;
        // Several invokers may be inside this callback for the same entry at once. The exchange
        // lets one of them unregister, so the handle is not used twice.
        if (o->Unregistered.compare_exchange_strong(expected, true)) {
            UnregisterCallback(o->Handle);
        }
    };
    constexpr int count = 400;
    // Sized once and never grown: each element's address serves as a callback context, and its
    // atomics could not be moved anyway.
    std::vector<Once> onces(count);
    std::atomic<bool> stop{false};
    std::vector<std::thread> invokers;
    for (int i = 0; i < 3; i++) {
        invokers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                InvokeCallbacks(KEY_B, nullptr);
            }
        });
    }
    for (Once &o : onces) {
        ASSERT_EQ(RegisterCallback(KEY_B, selfRemove, &o, &o.Handle), STATUS_SUCCESS);
        std::this_thread::yield();
    }
    // Every registration ends up unregistered; once all are gone the key stays silent.
    for (Once &o : onces) {
        while (!o.Unregistered.load()) {
            std::this_thread::yield();
        }
    }
    // The flag is set before UnregisterCallback is called, so seeing it does not mean the removal
    // is complete. Joining the invokers does.
    stop = true;
    for (auto &t : invokers) {
        t.join();
    }
    // Compared with a snapshot rather than with 1, because overlapping invocations can call an
    // entry more than once before it is gone.
    std::vector<int> before;
    for (Once &o : onces) {
        before.push_back(o.Calls.load());
    }
    InvokeCallbacks(KEY_B, nullptr);
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(onces[i].Calls.load(), before[i]);
    }
}
} // namespace
