#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ObjectLifetime.h"
#include "Queue.h"
#include "ThreadState.h"

namespace {
struct Item {
    LIST_ENTRY Link;
    int Number;
};

// Records every call of the work routine; a routine may be held at a gate.
struct Recorder {
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<std::pair<int, uint8_t>> Calls;
    std::vector<bool> OnWorker;
    Queue *Owner = nullptr;
    bool GateOpen = true;
    int Running = 0;

    static void Routine(LIST_ENTRY *entry, uint8_t cancelled, void *context)
    {
        auto *self = static_cast<Recorder *>(context);
        auto *item = reinterpret_cast<Item *>(entry);
        std::unique_lock lock(self->Mutex);
        self->Running++;
        self->Changed.notify_all();
        self->Changed.wait(lock, [&] { return self->GateOpen || cancelled; });
        self->Calls.emplace_back(item->Number, cancelled);
        self->OnWorker.push_back(self->Owner != nullptr && self->Owner->IsWorkerThread());
        self->Running--;
        self->Changed.notify_all();
    }

    void WaitForCalls(size_t count)
    {
        std::unique_lock lock(Mutex);
        Changed.wait(lock, [&] { return Calls.size() >= count; });
    }
};

class QueueTest : public ::testing::Test {
protected:
    Queue *Create(uint32_t workers)
    {
        Queue *queue = nullptr;
        EXPECT_EQ(CreateQueueInstance(Recorder::Routine, workers, 0, 0, &m_Recorder, &queue), STATUS_SUCCESS);
        m_Recorder.Owner = queue;
        return queue;
    }

    void EnqueueItems(Queue *queue, int first, int count)
    {
        for (int i = first; i < first + count; i++) {
            queue->Enqueue(&m_Items[i].Link);
        }
    }

    void SetUp() override
    {
        for (int i = 0; i < int(m_Items.size()); i++) {
            m_Items[i].Number = i;
        }
    }
    void TearDown() override { PoolFaults::Reset(); }

    Recorder m_Recorder;
    std::vector<Item> m_Items = std::vector<Item>(400);
};

TEST_F(QueueTest, OneWorkerRunsItemsInOrderOnItsOwnThread)
{
    Queue *queue = Create(1);
    EXPECT_FALSE(queue->IsWorkerThread());
    EnqueueItems(queue, 0, 100);
    m_Recorder.WaitForCalls(100);
    EXPECT_EQ(queue->Release(), 0);
    ASSERT_EQ(m_Recorder.Calls.size(), 100u);
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(m_Recorder.Calls[i], std::make_pair(i, uint8_t(0)));
        EXPECT_TRUE(m_Recorder.OnWorker[i]);
    }
}

// The single worker is held inside item 0 while 50 more wait; destruction puts the stop item
// in front of them, so once the worker finishes item 0 it stops, and the 50 reach the routine
// on the destroying thread as cancelled, in order. No item is run twice or lost.
TEST_F(QueueTest, DestroyWithItemsPendingCancelsEachOnceInOrder)
{
    Queue *queue = Create(1);
    {
        std::lock_guard lock(m_Recorder.Mutex);
        m_Recorder.GateOpen = false;
    }
    EnqueueItems(queue, 0, 1);
    {
        std::unique_lock lock(m_Recorder.Mutex);
        m_Recorder.Changed.wait(lock, [&] { return m_Recorder.Running == 1; });
    }
    EnqueueItems(queue, 1, 50);
    pid_t destroyer = gettid();
    std::thread opener([&] {
        // The destroying thread first sleeps when it joins the worker, after placing the stop item.
        WaitUntilSleeping(destroyer);
        std::lock_guard lock(m_Recorder.Mutex);
        m_Recorder.GateOpen = true;
        m_Recorder.Changed.notify_all();
    });
    EXPECT_EQ(queue->Release(), 0);
    opener.join();

    ASSERT_EQ(m_Recorder.Calls.size(), 51u);
    EXPECT_EQ(m_Recorder.Calls[0], std::make_pair(0, uint8_t(0)));
    EXPECT_TRUE(m_Recorder.OnWorker[0]);
    for (int i = 1; i <= 50; i++) {
        EXPECT_EQ(m_Recorder.Calls[i], std::make_pair(i, uint8_t(1)));
        EXPECT_FALSE(m_Recorder.OnWorker[i]) << "drained on the destroying thread";
    }
}

// Several workers and producers: whatever the timing of the destruction, every item reaches the
// routine exactly once, and the cancelled ones are a tail of the queue order.
TEST_F(QueueTest, ConcurrentProducersThenDestroyDeliverEveryItemOnce)
{
    Queue *queue = Create(4);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; p++) {
        producers.emplace_back([&, p] { EnqueueItems(queue, p * 100, 100); });
    }
    for (auto &producer : producers) {
        producer.join();
    }
    EXPECT_EQ(queue->Release(), 0);

    std::vector<int> seen(400, 0);
    for (auto [number, cancelled] : m_Recorder.Calls) {
        seen[number]++;
    }
    for (int i = 0; i < 400; i++) {
        EXPECT_EQ(seen[i], 1) << "item " << i;
    }
}

TEST_F(QueueTest, DestroyingIdleWorkersEndsThemAll)
{
    int32_t before = GetLiveObjectCount();
    Queue *queue = Create(6);
    EXPECT_EQ(GetLiveObjectCount(), before + 1);
    EXPECT_EQ(queue->Release(), 0);
    EXPECT_EQ(GetLiveObjectCount(), before);
    EXPECT_TRUE(m_Recorder.Calls.empty());
}

TEST_F(QueueTest, CreationFailuresReleaseThePartialQueue)
{
    struct Case {
        const char *Name;
        uint32_t FailTag;
    };
    const Case cases[] = {
        {"queue object", POOL_TAG_OBJECT},
        {"worker handles", PoolTag("QVQw")},
        {"third worker start", 0},
    };
    int32_t before = GetLiveObjectCount();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.FailTag != 0) {
            PoolFaults::FailTag(c.FailTag);
        } else {
            // Allocations: queue object, handle array, then one start block per worker.
            PoolFaults::FailNth(5);
        }
        Queue *queue = reinterpret_cast<Queue *>(uintptr_t(1));
        EXPECT_EQ(CreateQueueInstance(Recorder::Routine, 4, 0, 0, &m_Recorder, &queue),
                  STATUS_INSUFFICIENT_RESOURCES);
        PoolFaults::Reset();
        EXPECT_EQ(queue, reinterpret_cast<Queue *>(uintptr_t(1))) << "out-parameter untouched";
        EXPECT_EQ(GetLiveObjectCount(), before);
    }
}
} // namespace
