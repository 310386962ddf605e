// The worker threads: how many start, how busy ones hold back due work, idle trimming, the
// statistics and the failure paths of set-up and thread starts.
#include <vector>

#include "Pool.h"
#include "TraceLogCapture.h"
#include "WorkQueueFixture.h"

namespace {

class WorkerPoolTest : public ::testing::Test {
protected:
    void Create()
    {
        m_Queue = new FakeClockQueue(&m_Clock);
        ASSERT_EQ(m_Queue->Initialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        m_Gate.Open();
        PoolFaults::Reset();
        if (m_Queue != nullptr) {
            m_Queue->Release();
        }
    }

    // Count one-shot items due now, each held at the gate.
    void Schedule(int count, Gate *gate)
    {
        WorkItemSimpleRoutine arrive = [](void *context) { static_cast<Gate *>(context)->Arrive(); };
        for (int i = 0; i < count; i++) {
            ASSERT_EQ(m_Queue->CreateAndActivateWorkItem(arrive, nullptr, gate, 1, 0), STATUS_SUCCESS);
        }
    }

    TraceLogCapture m_Trace{TRACE_ERROR};
    // Outlives the queue, whose destruction waits for routines still held here.
    Gate m_Gate;
    FakeClock m_Clock;
    FakeClockQueue *m_Queue = nullptr;
};

TEST_F(WorkerPoolTest, NoWorkerStartsBeforeWorkIsDue)
{
    Create();
    QueueStatistics s = Statistics(m_Queue);
    EXPECT_EQ(s.Maximum, 10u);
    EXPECT_EQ(s.IdleLimit, 4u);
    EXPECT_EQ(s.IdlePeriodMs, 5001u);
    EXPECT_EQ(s.Live, 0u);
    EXPECT_EQ(s.Busy, 0u);
    EXPECT_EQ(m_Queue->Reserved(), STATUS_NOT_IMPLEMENTED);

    void *found = nullptr;
    EXPECT_EQ(m_Queue->QueryInterface(IID_IWorkQueue, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, static_cast<IWorkQueue *>(m_Queue));
    m_Queue->Release();
    EXPECT_EQ(m_Queue->QueryInterface(IID_IConfigurable, &found), STATUS_NOINTERFACE);
    EXPECT_EQ(found, nullptr);
}

// Twelve items due together: ten workers take ten of them, the other two wait for a worker to
// come back and then run.
TEST_F(WorkerPoolTest, DueItemsWaitForBusyWorkersToComeBack)
{
    Create();
    Schedule(12, &m_Gate);
    ASSERT_TRUE(m_Gate.WaitForArrivals(10));
    QueueStatistics s = Statistics(m_Queue);
    EXPECT_EQ(s.Live, 10u);
    EXPECT_EQ(s.Busy, 10u);
    EXPECT_EQ(m_Gate.Arrived(), 10);
    m_Gate.Open();
    ASSERT_TRUE(m_Gate.WaitForArrivals(12));
    ASSERT_TRUE(Eventually([&] { return Statistics(m_Queue).Busy == 0; }));
    EXPECT_EQ(Statistics(m_Queue).Live, 10u);
}

TEST_F(WorkerPoolTest, IdleWorkersAboveTheLimitAreEndedOncePerIdlePeriod)
{
    Create();
    Gate first;
    Schedule(6, &first);
    ASSERT_TRUE(first.WaitForArrivals(6));
    first.Open();
    ASSERT_TRUE(Eventually([&] { return Statistics(m_Queue).Busy == 0; }));
    // The timer and the workers both start workers for due items, so one may find nothing left.
    EXPECT_GE(Statistics(m_Queue).Live, 6u);

    EXPECT_EQ(m_Queue->SetIdleLimits(11, 1000), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(m_Queue->SetIdleLimits(2, 1000), STATUS_SUCCESS);
    QueueStatistics s = Statistics(m_Queue);
    EXPECT_EQ(s.IdleLimit, 2u);
    EXPECT_EQ(s.IdlePeriodMs, 1000u);
    // A worker whose creator is still recording its start is left for the next period: move the
    // clock a period further each time the count is not there yet.
    ASSERT_TRUE(Eventually([&] {
        if (Statistics(m_Queue).Live == 2) {
            return true;
        }
        m_Clock.AdvanceMs(1000);
        m_Queue->WakeTimer();
        return false;
    }));

    // Ended workers' slots are used again.
    Schedule(10, &m_Gate);
    ASSERT_TRUE(m_Gate.WaitForArrivals(10));
    EXPECT_EQ(Statistics(m_Queue).Live, 10u);
    ASSERT_EQ(m_Queue->SetIdleLimits(10, 1000), STATUS_SUCCESS);
}

TEST_F(WorkerPoolTest, FailedWorkerStartLeavesTheItemForTheNextTry)
{
    Create();
    PoolFaults::FailTag(PoolTag("QVTh"));
    m_Gate.Open();
    Schedule(1, &m_Gate);
    ASSERT_TRUE(Eventually([&] { return m_Trace.Count("Worker management failed") >= 1; })) << m_Trace.Text();
    EXPECT_EQ(m_Trace.Count("QvCreateThread failed: STATUS=0xC000009A"),
              m_Trace.Count("Worker management failed"))
        << m_Trace.Text();
    EXPECT_EQ(m_Gate.Arrived(), 0);
    EXPECT_EQ(Statistics(m_Queue).Live, 0u);
    PoolFaults::Reset();
    m_Queue->WakeTimer();
    ASSERT_TRUE(m_Gate.WaitForArrivals(1));
}

// (tag that fails, message logged, status)
struct SetUpFailure {
    uint32_t Tag;
    std::vector<std::string> Messages;
    STATUS Status;
};

TEST_F(WorkerPoolTest, SetUpFailuresAreLoggedAndReturned)
{
    const std::vector<SetUpFailure> cases = {
        {PoolTag("QVWs"),
         {"Allocation failure.", "Could not allocate worker thread storage: STATUS=0xC000009A"},
         STATUS_INSUFFICIENT_RESOURCES},
        {PoolTag("QVTh"),
         {"Allocation failure.", "QvCreateThread failed: STATUS=0xC000009A",
          "CreateTimerThread failed: STATUS=0xC000009A"},
         STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const SetUpFailure &c : cases) {
        size_t before = m_Trace.Messages().size();
        PoolFaults::FailTag(c.Tag);
        auto *queue = new FakeClockQueue(&m_Clock);
        EXPECT_EQ(queue->Initialize(), c.Status) << m_Trace.Text();
        PoolFaults::Reset();
        EXPECT_EQ(queue->Release(), 0);
        std::vector<std::string> messages = m_Trace.Messages();
        EXPECT_EQ(std::vector<std::string>(messages.begin() + before, messages.end()), c.Messages);
    }
}

TEST_F(WorkerPoolTest, ItemAllocationFailuresAreLoggedAndReturned)
{
    Create();
    WorkItemRoutine nothing = [](WorkItem *, void *) {};
    WorkItem *item = reinterpret_cast<WorkItem *>(0x1);
    PoolFaults::FailTag(PoolTag("QVWi"));
    EXPECT_EQ(m_Queue->CreateWorkItem(nothing, nullptr, nullptr, &item), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(m_Queue->CreateAndActivateWorkItem([](void *) {}, nullptr, nullptr, 1, 0),
              STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::FailTag(PoolTag("QVHn"));
    EXPECT_EQ(m_Queue->CreateWorkItem(nothing, nullptr, nullptr, &item), STATUS_UNSUCCESSFUL);
    PoolFaults::Reset();
    EXPECT_EQ(m_Trace.Messages(),
              (std::vector<std::string>{"Allocation failure.", "Could not allocate memory for workItem",
                                        "Allocation failure.", "Could not allocate memory for workItem",
                                        "CreateWorkItem failed: STATUS=0xC000009A", "Allocation failure.",
                                        "Could not allocate memory for node", "Could not create node"}));
    m_Queue->ReleaseWorkItems(0);
    EXPECT_EQ(m_Trace.Count("ReleaseHandle must not be 0"), 1u);
}

} // namespace
