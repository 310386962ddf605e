// Work items on a queue whose clock the test moves: due order, re-arming, cancellation and
// release, from outside and from inside the item's own routine.
#include <mutex>
#include <set>
#include <vector>

#include "ThreadState.h"
#include "WorkQueueFixture.h"

namespace {

class WorkItemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Queue = new FakeClockQueue(&m_Clock);
        ASSERT_EQ(m_Queue->Initialize(), STATUS_SUCCESS);
    }
    void TearDown() override { m_Queue->Release(); }

    // Moves the clock and lets the timer look at the heap again.
    void Advance(uint64_t ms)
    {
        m_Clock.AdvanceMs(ms);
        m_Queue->WakeTimer();
    }

    // Runs one item due now and waits for it: every item that was due before it has been taken
    // by then, and an item that is not yet due stays where it is.
    void Settle()
    {
        std::atomic<bool> ran = false;
        WorkItemSimpleRoutine mark = [](void *context) {
            static_cast<std::atomic<bool> *>(context)->store(true);
        };
        ASSERT_EQ(m_Queue->CreateAndActivateWorkItem(mark, nullptr, &ran, 0x5E771E, 0), STATUS_SUCCESS);
        ASSERT_TRUE(Eventually([&] { return ran.load(); }));
    }

    FakeClock m_Clock;
    FakeClockQueue *m_Queue = nullptr;
};

// What a routine did, for the items of one test.
struct Probe {
    IWorkQueue *Queue = nullptr;
    std::atomic<int> Runs = 0;
    std::atomic<int> Cancels = 0;
    std::atomic<int> Releases = 0;
    std::atomic<STATUS> Status = STATUS_SUCCESS;
    std::atomic<bool> Finished = false;
    // Runs that have returned (re-arm included): the clock may move only once the run is done.
    std::atomic<int> Completed = 0;
    Gate *Hold = nullptr;
    // Re-arm with this delay while Runs is below RearmUntil.
    uint32_t RearmMs = 0;
    int RearmUntil = 0;

    static void Run(WorkItem *item, void *context)
    {
        auto *probe = static_cast<Probe *>(context);
        int run = ++probe->Runs;
        if (run < probe->RearmUntil) {
            probe->Status = probe->Queue->ActivateWorkItem(item, probe->RearmMs);
        }
        if (probe->Hold != nullptr) {
            probe->Hold->Arrive();
        }
        probe->Finished = true;
        probe->Completed++;
    }
    static void Cancel(WorkItem *, void *context) { static_cast<Probe *>(context)->Cancels++; }
    static void Release(void *context) { static_cast<Probe *>(context)->Releases++; }
};

TEST_F(WorkItemTest, ItemsRunInDueOrderOnceTheirTimeHasCome)
{
    // Delays in ms; an item at most 1 ms ahead already counts as due.
    const std::vector<uint32_t> delays = {7, 0, 5, 2, 1, 5, 30};
    std::mutex mutex;
    std::vector<uint32_t> ran;
    struct Entry {
        uint32_t Delay;
        std::mutex *Mutex;
        std::vector<uint32_t> *Ran;
    };
    std::vector<Entry> entries;
    entries.reserve(delays.size());
    for (uint32_t delay : delays) {
        entries.push_back({delay, &mutex, &ran});
    }
    WorkItemRoutine record = [](WorkItem *, void *context) {
        auto *entry = static_cast<Entry *>(context);
        std::lock_guard lock(*entry->Mutex);
        entry->Ran->push_back(entry->Delay);
    };
    std::vector<WorkItem *> items;
    for (Entry &entry : entries) {
        WorkItem *item = nullptr;
        ASSERT_EQ(m_Queue->CreateWorkItem(record, nullptr, &entry, &item), STATUS_SUCCESS);
        ASSERT_EQ(m_Queue->ActivateWorkItem(item, entry.Delay), STATUS_SUCCESS);
        items.push_back(item);
    }
    // (clock moved to, items that must have run by then)
    const std::vector<std::pair<uint64_t, std::multiset<uint32_t>>> steps = {{0, {0, 1}},
                                                                             {1, {0, 1, 2}},
                                                                             {4, {0, 1, 2, 5, 5}},
                                                                             {6, {0, 1, 2, 5, 5, 7}},
                                                                             {40, {0, 1, 2, 5, 5, 7, 30}}};
    uint64_t clock = 0;
    for (const auto &[at, expected] : steps) {
        Advance(at - clock);
        clock = at;
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard lock(mutex);
            return ran.size() >= expected.size();
        })) << "at "
            << at;
        Settle();
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::multiset<uint32_t>(ran.begin(), ran.end()), expected) << "at " << at;
    }
    for (WorkItem *item : items) {
        EXPECT_EQ(m_Queue->ReleaseWorkItem(item), STATUS_SUCCESS);
    }
}

TEST_F(WorkItemTest, ItemReArmedFromItsRoutineRunsAgainAtTheNewTime)
{
    Probe probe;
    probe.Queue = m_Queue;
    probe.RearmMs = 2000;
    probe.RearmUntil = 3;
    WorkItem *item = nullptr;
    ASSERT_EQ(m_Queue->CreateWorkItem(Probe::Run, Probe::Cancel, &probe, &item), STATUS_SUCCESS);
    ASSERT_EQ(m_Queue->ActivateWorkItem(item, 0), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return probe.Completed == 1; }));
    // Only after 2000 ms (less 1 ms) does it come again.
    Advance(1998);
    Settle();
    EXPECT_EQ(probe.Runs, 1);
    Advance(1);
    ASSERT_TRUE(Eventually([&] { return probe.Completed == 2; }));
    Advance(2000);
    ASSERT_TRUE(Eventually([&] { return probe.Completed == 3; }));
    // The third run did not re-arm.
    Advance(10000);
    Settle();
    EXPECT_EQ(probe.Runs, 3);
    EXPECT_EQ(probe.Status, STATUS_SUCCESS);
    EXPECT_EQ(m_Queue->ReleaseWorkItem(item), STATUS_SUCCESS);
    EXPECT_EQ(probe.Cancels, 1);
}

TEST_F(WorkItemTest, CancelFromAnotherThreadWaitsForTheRunAndDropsItsReArm)
{
    Gate hold;
    Probe probe;
    probe.Queue = m_Queue;
    probe.Hold = &hold;
    probe.RearmUntil = 100; // re-arms with no delay on every run
    WorkItem *item = nullptr;
    ASSERT_EQ(m_Queue->CreateWorkItem(Probe::Run, nullptr, &probe, &item), STATUS_SUCCESS);
    ASSERT_EQ(m_Queue->ActivateWorkItem(item, 0), STATUS_SUCCESS);
    ASSERT_TRUE(hold.WaitForArrivals(1));

    std::atomic<bool> returned = false;
    std::atomic<bool> finishedFirst = false;
    std::atomic<pid_t> cancellerId = 0;
    std::thread canceller([&] {
        cancellerId = QvCurrentThreadId();
        EXPECT_EQ(m_Queue->CancelWorkItem(item), STATUS_SUCCESS);
        finishedFirst = probe.Finished.load();
        returned = true;
    });
    ASSERT_TRUE(Eventually([&] { return cancellerId != 0; }));
    WaitUntilSleeping(cancellerId);
    // The canceller cannot return while the routine is held.
    EXPECT_FALSE(returned);
    hold.Open();
    canceller.join();
    EXPECT_TRUE(finishedFirst);
    Advance(10);
    Settle();
    EXPECT_EQ(probe.Runs, 1);
    // Cancelling an item that is neither scheduled nor running does nothing.
    EXPECT_EQ(m_Queue->CancelWorkItem(item), STATUS_SUCCESS);
    // Cancelled, it can be activated again.
    ASSERT_EQ(m_Queue->ActivateWorkItem(item, 0), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return probe.Runs >= 2; }));
    EXPECT_EQ(m_Queue->ReleaseWorkItem(item), STATUS_SUCCESS);
}

TEST_F(WorkItemTest, CancelFromInsideTheRoutineIsRefused)
{
    Probe probe;
    probe.Queue = m_Queue;
    WorkItemRoutine cancelSelf = [](WorkItem *item, void *context) {
        auto *p = static_cast<Probe *>(context);
        p->Status = p->Queue->CancelWorkItem(item);
        p->Finished = true;
    };
    WorkItem *item = nullptr;
    ASSERT_EQ(m_Queue->CreateWorkItem(cancelSelf, nullptr, &probe, &item), STATUS_SUCCESS);
    ASSERT_EQ(m_Queue->ActivateWorkItem(item, 0), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return probe.Finished.load(); }));
    EXPECT_EQ(probe.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Queue->ReleaseWorkItem(item), STATUS_SUCCESS);
}

TEST_F(WorkItemTest, ActivatingAScheduledItemAgainIsRefused)
{
    Probe probe;
    WorkItem *item = nullptr;
    ASSERT_EQ(m_Queue->CreateWorkItem(Probe::Run, Probe::Cancel, &probe, &item), STATUS_SUCCESS);
    ASSERT_EQ(m_Queue->ActivateWorkItem(item, 50), STATUS_SUCCESS);
    EXPECT_EQ(m_Queue->ActivateWorkItem(item, 10), STATUS_QV_HEAP_NODE_ALREADY_IN_HEAP);
    // Released before it ran: the cancel routine runs, the work routine never.
    EXPECT_EQ(m_Queue->ReleaseWorkItem(item), STATUS_SUCCESS);
    Advance(100);
    Settle();
    EXPECT_EQ(probe.Runs, 0);
    EXPECT_EQ(probe.Cancels, 1);
}

TEST_F(WorkItemTest, ItemReleasedFromInsideItsRoutineIsFreedAfterTheRun)
{
    Probe probe;
    probe.Queue = m_Queue;
    WorkItemRoutine releaseSelf = [](WorkItem *item, void *context) {
        auto *p = static_cast<Probe *>(context);
        EXPECT_EQ(p->Queue->ReleaseWorkItem(item), STATUS_SUCCESS);
        // Still usable until the routine returns.
        EXPECT_EQ(p->Queue->ActivateWorkItem(item, 0), STATUS_SUCCESS);
        p->Finished = true;
    };
    WorkItem *item = nullptr;
    ASSERT_EQ(m_Queue->CreateWorkItem(releaseSelf, Probe::Cancel, &probe, &item), STATUS_SUCCESS);
    ASSERT_EQ(m_Queue->ActivateWorkItem(item, 0), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return probe.Finished.load(); }));
    Advance(10);
    Settle();
    EXPECT_EQ(probe.Cancels, 1);
}

TEST_F(WorkItemTest, DueTimePastTheClockRangeIsAnOverflow)
{
    m_Clock.Set(UINT64_MAX - 5000);
    Probe probe;
    WorkItem *item = nullptr;
    ASSERT_EQ(m_Queue->CreateWorkItem(Probe::Run, nullptr, &probe, &item), STATUS_SUCCESS);
    EXPECT_EQ(m_Queue->ActivateWorkItem(item, 1), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(m_Queue->CreateAndActivateWorkItem(Probe::Release, Probe::Release, &probe, 1, 1),
              STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(probe.Releases, 0);
    // A delay that still fits is taken.
    EXPECT_EQ(m_Queue->ActivateWorkItem(item, 0), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return probe.Runs == 1; }));
    EXPECT_EQ(m_Queue->ReleaseWorkItem(item), STATUS_SUCCESS);
}

TEST_F(WorkItemTest, OneShotItemsRunOnceAndCallTheirReleaseRoutineAfterwards)
{
    struct OneShot {
        std::atomic<int> Runs;
        std::atomic<int> Releases;
        std::atomic<bool> ReleasedBeforeRun;
    } shot{0, 0, false};
    WorkItemSimpleRoutine run = [](void *context) {
        auto *s = static_cast<OneShot *>(context);
        s->ReleasedBeforeRun = s->Releases.load() != 0;
        s->Runs++;
    };
    WorkItemSimpleRoutine release = [](void *context) { static_cast<OneShot *>(context)->Releases++; };
    ASSERT_EQ(m_Queue->CreateAndActivateWorkItem(run, release, &shot, 0x10, 3), STATUS_SUCCESS);
    Advance(3);
    ASSERT_TRUE(Eventually([&] { return shot.Releases == 1; }));
    Advance(10);
    Settle();
    EXPECT_EQ(shot.Runs, 1);
    EXPECT_EQ(shot.Releases, 1);
    EXPECT_FALSE(shot.ReleasedBeforeRun);
    EXPECT_EQ(m_Queue->CreateAndActivateWorkItem(run, release, &shot, 0, 0), STATUS_INVALID_PARAMETER);
}

// One handle's items: one held inside its routine, others still scheduled; another handle's
// items are left alone.
TEST_F(WorkItemTest, ReleaseWorkItemsWaitsForItemsInFlightAndReleasesOnlyItsHandle)
{
    struct Counted {
        Gate *Hold;
        std::atomic<int> Runs;
        std::atomic<int> Releases;
    };
    Gate hold;
    Counted mine{&hold, 0, 0};
    Counted other{nullptr, 0, 0};
    WorkItemSimpleRoutine run = [](void *context) {
        auto *c = static_cast<Counted *>(context);
        c->Runs++;
        if (c->Hold != nullptr) {
            c->Hold->Arrive();
        }
    };
    WorkItemSimpleRoutine release = [](void *context) { static_cast<Counted *>(context)->Releases++; };
    const uintptr_t MINE = 0xA1, OTHER = 0xB2;
    ASSERT_EQ(m_Queue->CreateAndActivateWorkItem(run, release, &mine, MINE, 0), STATUS_SUCCESS);
    ASSERT_TRUE(hold.WaitForArrivals(1));
    int scheduled = 3;
    for (int i = 0; i < scheduled; i++) {
        ASSERT_EQ(m_Queue->CreateAndActivateWorkItem(run, release, &mine, MINE, 1000), STATUS_SUCCESS);
        ASSERT_EQ(m_Queue->CreateAndActivateWorkItem(run, release, &other, OTHER, 1000), STATUS_SUCCESS);
    }

    std::atomic<bool> returned = false;
    std::thread releaser([&] {
        m_Queue->ReleaseWorkItems(MINE);
        returned = true;
    });
    // While the release is under way, the handle takes no new items; those made before it
    // started are released with the rest.
    int madeMeanwhile = 0;
    for (;;) {
        STATUS status = m_Queue->CreateAndActivateWorkItem(run, release, &mine, MINE, 1000);
        if (status == STATUS_TOO_LATE) {
            break;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        madeMeanwhile++;
        std::this_thread::yield();
    }
    EXPECT_FALSE(returned);
    hold.Open();
    releaser.join();
    EXPECT_EQ(mine.Runs, 1);
    EXPECT_EQ(mine.Releases, 1 + scheduled + madeMeanwhile);
    EXPECT_EQ(other.Releases, 0);
    // The handle is usable again, and the other handle's items run when due.
    Advance(1000);
    ASSERT_TRUE(Eventually([&] { return other.Releases == scheduled; }));
    EXPECT_EQ(other.Runs, scheduled);
    EXPECT_EQ(m_Queue->CreateAndActivateWorkItem(run, release, &other, MINE, 0), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return other.Releases == scheduled + 1; }));
    m_Queue->ReleaseWorkItems(0);
}

// A one-shot routine that releases its own handle: its release routine runs once and the item
// is freed after the routine.
TEST_F(WorkItemTest, ReleaseWorkItemsFromInsideAnItemOfThatHandle)
{
    Probe probe;
    probe.Queue = m_Queue;
    WorkItemSimpleRoutine run = [](void *context) {
        auto *p = static_cast<Probe *>(context);
        p->Queue->ReleaseWorkItems(reinterpret_cast<uintptr_t>(p));
        p->Finished = true;
    };
    ASSERT_EQ(m_Queue->CreateAndActivateWorkItem(run, Probe::Release, &probe,
                                                 reinterpret_cast<uintptr_t>(&probe), 0),
              STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return probe.Finished.load(); }));
    Settle();
    EXPECT_EQ(probe.Releases, 1);
}

TEST_F(WorkItemTest, DestructionReleasesItemsStillScheduled)
{
    Probe scheduled, idle, oneShot;
    WorkItem *first = nullptr;
    WorkItem *second = nullptr;
    ASSERT_EQ(m_Queue->CreateWorkItem(Probe::Run, Probe::Cancel, &scheduled, &first), STATUS_SUCCESS);
    ASSERT_EQ(m_Queue->ActivateWorkItem(first, 60000), STATUS_SUCCESS);
    ASSERT_EQ(m_Queue->CreateWorkItem(Probe::Run, Probe::Cancel, &idle, &second), STATUS_SUCCESS);
    ASSERT_EQ(m_Queue->CreateAndActivateWorkItem(Probe::Release, Probe::Release, &oneShot, 7, 60000),
              STATUS_SUCCESS);
    m_Queue->Release();
    m_Queue = new FakeClockQueue(&m_Clock);
    ASSERT_EQ(m_Queue->Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(scheduled.Cancels, 1);
    EXPECT_EQ(scheduled.Runs, 0);
    // Never scheduled: freed without its routines.
    EXPECT_EQ(idle.Cancels, 0);
    EXPECT_EQ(oneShot.Releases, 1);
}

} // namespace
