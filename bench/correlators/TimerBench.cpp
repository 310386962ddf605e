// The correlators' Timer keeps its pending expirations in an AVL table under one lock and fires
// them on its worker. With 10^5 timers pending far in the future, a timer started and cancelled
// costs two pool allocations (the element and the key copy) and two table operations; the
// reference is a std::multimap keyed the same way. A timer started and fired is measured in
// batches, from the first start to the last expiry callback, against a std::priority_queue
// pushed and popped by one thread. Beside the two allocations, the floor of a started and
// cancelled timer also holds the timer's lock twice (start and cancel, exclusive) and reads the
// raw monotonic clock once, as every start does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <queue>
#include <thread>
#include <vector>

#include "BenchRatios.h"
#include "Correlator.h"
#include "CorrelatorLimits.h"
#include "MonotonicClock.h"
#include "Pool.h"
#include "QvRwLock.h"
#include "Timer.h"

namespace {
constexpr uint32_t PENDING = 100000;
constexpr uint32_t INSTANCES = 1000;
constexpr uint32_t BATCH = 1000;
constexpr uint32_t FAR_AWAY_MS = 3600000;

struct Fixture {
    CorrelatorLimits Limits;
    Timer *Timers = nullptr;
    std::vector<uint64_t> Key;
    std::vector<Correlator *> Background;
    Correlator *Probe = nullptr;
    std::atomic<uint64_t> Fired{0};

    Fixture()
    {
        uint32_t value = 7;
        QvUnpackedValue unpacked{sizeof(value), &value};
        uint32_t length = 0;
        QvTupleGetLength(1, &unpacked, &length);
        Key.resize((length + 7) / 8);
        QvTupleBuild(Key.data(), length, 0, 1, &unpacked);
        Timer::Create(TimerHooks{}, PENDING_TIMER_CAP, &Limits, &Timers);
        Timers->Initialize(
            [](void *context, uint64_t, const QvTuple *) {
                static_cast<Fixture *>(context)->Fired.fetch_add(1, std::memory_order_relaxed);
            },
            this);
        for (uint32_t i = 0; i < INSTANCES + 1; i++) {
            Correlator *instance = nullptr;
            CreateCorrelatorInstance(0, 0, KeyTuple(), &instance);
            Background.push_back(instance);
        }
        Probe = Background.back();
        Background.pop_back();
        for (uint32_t i = 0; i < PENDING; i++) {
            Timers->Add(Background[i % INSTANCES], uint16_t(i / INSTANCES), FAR_AWAY_MS + i % 1000, i,
                        KeyTuple());
        }
    }
    const QvTuple *KeyTuple() const { return reinterpret_cast<const QvTuple *>(Key.data()); }
};

Fixture *g_Fixture = nullptr;

using ExpiryKey = std::pair<uint64_t, uint32_t>;
struct ReferenceEntry {
    uint64_t Handle;
    uint16_t TimerId;
};

std::multimap<ExpiryKey, ReferenceEntry> *ReferenceTable()
{
    static auto *table = [] {
        auto *made = new std::multimap<ExpiryKey, ReferenceEntry>();
        for (uint32_t i = 0; i < PENDING; i++) {
            made->emplace(ExpiryKey{(FAR_AWAY_MS + i % 1000) * 10000ull, i}, ReferenceEntry{i, uint16_t(i)});
        }
        return made;
    }();
    return table;
}

void BM_TimerAddCancel(benchmark::State &state)
{
    uint32_t i = 0;
    for (auto _ : state) {
        g_Fixture->Timers->Add(g_Fixture->Probe, 1, FAR_AWAY_MS + i++ % 1000, 1, g_Fixture->KeyTuple());
        g_Fixture->Timers->Delete(g_Fixture->Probe, 1);
    }
}
BENCHMARK(BM_TimerAddCancel)->UseRealTime();

void BM_MultimapAddCancel(benchmark::State &state)
{
    auto *table = ReferenceTable();
    uint32_t i = 0;
    uint32_t sequence = PENDING;
    for (auto _ : state) {
        auto at = table->emplace(ExpiryKey{(FAR_AWAY_MS + i++ % 1000) * 10000ull, sequence++},
                                 ReferenceEntry{1, 1});
        table->erase(at);
    }
}
BENCHMARK(BM_MultimapAddCancel)->UseRealTime();

// The floor the object model puts under a started timer: its element and its key copy; with
// lockAndClock also the lock held for the start and for the cancel, and the start's clock read.
void TimerFloor(benchmark::State &state, bool lockAndClock)
{
    QvRwLock lock;
    QvInitializeRwLock(&lock);
    for (auto _ : state) {
        void *element = AllocatePool(NonPagedPool, sizeof(Expiration), POOL_TAG_EXPIRATION);
        void *key = AllocatePool(NonPagedPool, g_Fixture->KeyTuple()->TotalLength, POOL_TAG_TIMER_KEY);
        benchmark::DoNotOptimize(element);
        benchmark::DoNotOptimize(key);
        if (lockAndClock) {
            QvAcquireRwLockExclusive(&lock);
            benchmark::DoNotOptimize(MonotonicRawNow(nullptr));
            QvReleaseRwLock(&lock);
            QvAcquireRwLockExclusive(&lock);
            QvReleaseRwLock(&lock);
        }
        FreePool(key, POOL_TAG_TIMER_KEY);
        FreePool(element, POOL_TAG_EXPIRATION);
    }
    QvDestroyRwLock(&lock);
}

void BM_TwoPoolAllocations(benchmark::State &state)
{
    TimerFloor(state, false);
}
BENCHMARK(BM_TwoPoolAllocations)->UseRealTime();

void BM_AllocationsLockAndClock(benchmark::State &state)
{
    TimerFloor(state, true);
}
BENCHMARK(BM_AllocationsLockAndClock)->UseRealTime();

// Per timer: BATCH timers of 0 ms started, then every expiry awaited.
void BM_TimerAddFire(benchmark::State &state)
{
    for (auto _ : state) {
        uint64_t target = g_Fixture->Fired.load() + BATCH;
        for (uint32_t i = 0; i < BATCH; i++) {
            g_Fixture->Timers->Add(g_Fixture->Probe, 2, 0, 2, g_Fixture->KeyTuple());
        }
        while (g_Fixture->Fired.load(std::memory_order_relaxed) < target) {
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * BATCH);
}
BENCHMARK(BM_TimerAddFire)->UseRealTime();

void BM_PriorityQueueAddFire(benchmark::State &state)
{
    std::priority_queue<ExpiryKey, std::vector<ExpiryKey>, std::greater<ExpiryKey>> queue;
    for (uint32_t i = 0; i < PENDING; i++) {
        queue.push(ExpiryKey{(FAR_AWAY_MS + i % 1000) * 10000ull, i});
    }
    uint32_t sequence = PENDING;
    uint64_t fired = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < BATCH; i++) {
            queue.push(ExpiryKey{0, sequence++});
        }
        for (uint32_t i = 0; i < BATCH; i++) {
            fired += queue.top().second;
            queue.pop();
        }
    }
    benchmark::DoNotOptimize(fired);
    state.SetItemsProcessed(int64_t(state.iterations()) * BATCH);
}
BENCHMARK(BM_PriorityQueueAddFire)->UseRealTime();
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    g_Fixture = new Fixture();
    RunBenchmarks([](const RatioReporter &reporter) {
        reporter.PrintRatio("add-and-cancel vs multimap (10^5 pending)", "BM_TimerAddCancel/real_time",
                            "BM_MultimapAddCancel/real_time");
        reporter.PrintRatio("floor: two pool allocations vs multimap", "BM_TwoPoolAllocations/real_time",
                            "BM_MultimapAddCancel/real_time");
        reporter.PrintRatio("floor: with two lock holds and a clock read",
                            "BM_AllocationsLockAndClock/real_time", "BM_MultimapAddCancel/real_time");
        reporter.PrintRatio("add-and-fire vs priority_queue (10^5 pending)", "BM_TimerAddFire/real_time",
                            "BM_PriorityQueueAddFire/real_time");
    });
    return 0;
}
