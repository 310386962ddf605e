// Many threads scheduling, cancelling and releasing on one queue with the real clock: every item
// gets its cancel or release routine exactly once, whatever the interleaving.
#include <vector>

#include "WorkQueueFixture.h"

namespace {

// Gives the tests a concrete queue on the real clock. ObjectBase is a virtual base, so this most
// derived class has to construct it itself.
class RealClockQueue : public WorkQueue {
public:
    RealClockQueue() : ObjectBase(nullptr), WorkQueue(nullptr) {}
};

class WorkQueueConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Queue = new RealClockQueue();
        ASSERT_EQ(m_Queue->Initialize(), STATUS_SUCCESS);
    }
    // A result of 0 shows that the test's reference was the last one.
    void TearDown() override { EXPECT_EQ(m_Queue->Release(), 0); }
    RealClockQueue *m_Queue = nullptr;
};

// One per item or round, shared between the test thread and the workers. The vector of these is
// sized once and never grows, since items keep raw pointers into it.
struct Tally {
    IWorkQueue *Queue;
    std::atomic<int> Runs;
    std::atomic<int> Cancels;
};

// Re-arms itself with 0 or 1 ms a few times, then stops.
void ReArming(WorkItem *item, void *context)
{
    auto *tally = static_cast<Tally *>(context);
    // Starting from zero, run 1 re-arms with 1 ms, run 2 with 0, run 3 with 1, and run 4 stops.
    if (++tally->Runs % 4 != 0) {
        tally->Queue->ActivateWorkItem(item, uint32_t(tally->Runs & 1));
    }
}

void CountCancel(WorkItem *, void *context)
{
    static_cast<Tally *>(context)->Cancels++;
}

TEST_F(WorkQueueConcurrencyTest, ItemsActivatedCancelledAndReleasedFromManyThreads)
{
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 60;
    std::vector<Tally> tallies(THREADS * ROUNDS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; round++) {
                // Each thread has its own block of 60 tallies, so no two items share one: thread 2
                // in round 5 uses index 125.
                Tally &tally = tallies[size_t(t * ROUNDS + round)];
                tally.Queue = m_Queue;
                WorkItem *item = nullptr;
                ASSERT_EQ(m_Queue->CreateWorkItem(ReArming, CountCancel, &tally, &item), STATUS_SUCCESS);
                m_Queue->ActivateWorkItem(item, uint32_t(round % 2));
                // Every third round cancels and re-activates first. The other rounds release at
                // once, when the item may be scheduled, running or between two runs.
                if (round % 3 == 0) {
                    while (tally.Runs == 0) {
                        std::this_thread::yield();
                    }
                    EXPECT_EQ(m_Queue->CancelWorkItem(item), STATUS_SUCCESS);
                    // After the cancel returns, no run is under way and no re-arm is left, so this
                    // count stands still until the activation below. A lost activation would show
                    // as a hang in the loop that follows.
                    int runs = tally.Runs;
                    m_Queue->ActivateWorkItem(item, 0);
                    while (tally.Runs == runs) {
                        std::this_thread::yield();
                    }
                }
                EXPECT_EQ(m_Queue->ReleaseWorkItem(item), STATUS_SUCCESS);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (Tally &tally : tallies) {
        // Exactly 1 also for the rounds that cancelled: the cancel routine belongs to the release,
        // not to CancelWorkItem.
        EXPECT_EQ(tally.Cancels, 1);
    }
}

TEST_F(WorkQueueConcurrencyTest, ReleaseWorkItemsRacesNewItemsOfItsHandle)
{
    struct Handle {
        std::atomic<int> Made;
        std::atomic<int> Runs;
        std::atomic<int> Releases;
    };
    constexpr int HANDLES = 3;
    std::vector<Handle> handles(HANDLES);
    WorkItemSimpleRoutine run = [](void *context) { static_cast<Handle *>(context)->Runs++; };
    WorkItemSimpleRoutine release = [](void *context) { static_cast<Handle *>(context)->Releases++; };
    std::atomic<bool> stop = false;
    std::vector<std::thread> makers;
    for (int t = 0; t < 4; t++) {
        makers.emplace_back([&, t] {
            for (int i = 0; !stop; i++) {
                // The shift by t gives each handle all three delays: handle 0 gets 0 ms from
                // thread 0, 2 ms from thread 1 and 1 ms from thread 2.
                Handle &handle = handles[size_t((t + i) % HANDLES)];
                STATUS status = m_Queue->CreateAndActivateWorkItem(
                    run, release, &handle, reinterpret_cast<uintptr_t>(&handle), i % 3);
                if (status == STATUS_SUCCESS) {
                    // The item may have run and been released before this line, so Releases can be
                    // ahead of Made until the makers are joined.
                    handle.Made++;
                } else {
                    EXPECT_EQ(status, STATUS_TOO_LATE);
                }
            }
        });
    }
    std::vector<std::thread> releasers;
    // One releaser per handle, so releases of the same handle never overlap each other, only the
    // makers.
    for (int h = 0; h < HANDLES; h++) {
        releasers.emplace_back([&, h] {
            for (int i = 0; i < 50; i++) {
                m_Queue->ReleaseWorkItems(reinterpret_cast<uintptr_t>(&handles[size_t(h)]));
            }
        });
    }
    for (std::thread &thread : releasers) {
        thread.join();
    }
    // The makers stop only after the last releaser, so that all 50 releases of a handle meet new
    // items.
    stop = true;
    for (std::thread &thread : makers) {
        thread.join();
    }
    for (Handle &handle : handles) {
        // Collects the items made since the last release and waits for those still running, after
        // which the counts are final.
        m_Queue->ReleaseWorkItems(reinterpret_cast<uintptr_t>(&handle));
        EXPECT_EQ(handle.Releases, handle.Made);
        // Items released before they were due never run, so Runs may be lower than Made.
        EXPECT_LE(handle.Runs, handle.Made);
    }
}

} // namespace
