// Hand-off rate from one producer thread to one worker: each iteration enqueues a batch of items
// and waits until the worker has run them all. The reference is the plain form of the same
// thing: a std::deque under a std::mutex with a std::condition_variable and one consumer thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchRatios.h"
#include "Queue.h"

namespace {
// Both benchmarks push a batch of items, let one worker pass each to CountItem, and wait on the
// shared counter g_Done before using the same items again. Each run resets that counter, so two
// runs must not overlap.
struct Item {
    LIST_ENTRY Link;
};

std::atomic<uint64_t> g_Done{0};

void WaitForDone(uint64_t target)
{
    // The target is a running total: with batches of 1024 the second wait is for 2048. The acquire
    // load pairs with the release in CountItem.
    while (g_Done.load(std::memory_order_acquire) < target) {
        std::this_thread::yield();
    }
}

void CountItem(LIST_ENTRY *, uint8_t, void *)
{
    g_Done.fetch_add(1, std::memory_order_release);
}

int BatchSize()
{
    return ShortBenchRun() ? 64 : 1024;
}

void BM_QueueHandOff(benchmark::State &state)
{
    Queue *queue = nullptr;
    if (QV_FAILED(CreateQueueInstance(CountItem, 1, 0, 0, nullptr, &queue))) {
        state.SkipWithError("cannot create the queue");
        return;
    }
    std::vector<Item> items(BatchSize());
    // A count left by an earlier run would end the first wait at once, as sent starts from zero.
    g_Done = 0;
    uint64_t sent = 0;
    for (auto _ : state) {
        for (Item &item : items) {
            queue->Enqueue(&item.Link);
        }
        sent += items.size();
        WaitForDone(sent);
    }
    queue->Release();
    state.SetItemsProcessed(int64_t(sent));
}

// The reference: the textbook mutex + condition variable queue.
class PlainQueue {
public:
    PlainQueue() : m_Consumer([this] { Consume(); }) {}
    ~PlainQueue()
    {
        {
            // Set under the lock, or the consumer could test the condition just before the change
            // and sleep through the notify.
            std::lock_guard lock(m_Mutex);
            m_Stop = true;
        }
        m_Ready.notify_one();
        m_Consumer.join();
    }
    void Push(Item *item)
    {
        {
            std::lock_guard lock(m_Mutex);
            m_Items.push_back(item);
        }
        m_Ready.notify_one();
    }

private:
    void Consume()
    {
        for (;;) {
            std::unique_lock lock(m_Mutex);
            m_Ready.wait(lock, [this] { return m_Stop || !m_Items.empty(); });
            // The wait ends with an empty deque only when stopping, so items still queued are run
            // before the thread exits.
            if (m_Items.empty()) {
                return;
            }
            Item *item = m_Items.front();
            m_Items.pop_front();
            lock.unlock();
            CountItem(&item->Link, 0, nullptr);
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Ready;
    std::deque<Item *> m_Items;
    bool m_Stop = false;
    // Declared last: members are initialised in this order, and the thread uses the others as soon
    // as it starts.
    std::thread m_Consumer;
};

void BM_PlainQueueHandOff(benchmark::State &state)
{
    std::vector<Item> items(BatchSize());
    g_Done = 0;
    uint64_t sent = 0;
    {
        PlainQueue queue;
        for (auto _ : state) {
            for (Item &item : items) {
                queue.Push(&item);
            }
            sent += items.size();
            WaitForDone(sent);
        }
    }
    state.SetItemsProcessed(int64_t(sent));
}

// The worker runs on another thread, so wall time is the measure; this also adds the /real_time
// that main looks up.
BENCHMARK(BM_QueueHandOff)->UseRealTime();
BENCHMARK(BM_PlainQueueHandOff)->UseRealTime();
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        reporter.PrintSpeedup("Queue hand-off vs mutex+condvar queue", "BM_QueueHandOff/real_time",
                              "BM_PlainQueueHandOff/real_time");
    });
    return 0;
}
