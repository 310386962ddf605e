// The bus's throw paths against what they replace. Synchronous: a PopulateEvent record (made by
// its class factory) is filled with 8 values and thrown through a filter to 3 receivers, against
// copying the same 8 values and calling 3 functions directly; the throw of an already populated
// record shows the bus's share. Pooled: each throw hands its 3 dispatches to
// the dispatch pool, against handing the same 3 calls to a plain thread pool (a std::deque under a mutex with
// a condition variable and as many workers as the bus's pool has); each iteration throws a batch and waits
// until every receiver has run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchBus.h"
#include "BenchRatios.h"
#include "ComponentFactory.h"
#include "EventBus.h"
#include "IEvent.h"
#include "PopulateEvent.h"
#include "QvCallbacks.h"
#include "RealBus.h"
#include "RecordFloor.h"

namespace {
// Bus receivers and directly called functions all bump one counter, g_Calls, so both sides pay for
// the same atomic increment and the pooled benchmarks can tell when their work has finished. The
// bus benchmarks share a single bus built from the SOURCE configuration and the g_Classes table;
// each makes records from the same sample values that the baselines copy. Synchronous benchmarks
// just loop, while the pooled ones post a batch, raise a target by three calls per item and wait
// for the counter to reach it. At the end main divides the measured times, finding each benchmark
// by its registered name.
constexpr uint32_t CLSID_BENCH_ACTOR = 0x04000B03;
constexpr uint32_t EVENT_SYNC = 0x30000001;
constexpr uint32_t EVENT_POOLED = 0x30000002;

// Runs on across benchmarks and is never reset, so a benchmark that waits must take its starting
// value from here first.
std::atomic<uint64_t> g_Calls{0};

using Values = FloorValues;

// Reads one field and counts the call.
class CountingActor : public Implements<IActor> {
public:
    explicit CountingActor(ComponentContext *owner) : ObjectBase(owner) {}
    // The route argument goes straight into the field look-up. SOURCE gives the three receivers
    // the values 1, 4 and 8, the same numbers the direct calls pass.
    STATUS ProcessEvent(DispatchContext *, IEvent *event, ULONG route) override
    {
        benchmark::DoNotOptimize(event->GetFieldPointer(route));
        // The release order pairs with the acquire load in WaitForCalls, so a waiter that sees the
        // count also sees what the receivers did before it.
        g_Calls.fetch_add(1, std::memory_order_release);
        return STATUS_SUCCESS;
    }
};

const ClassTableRow g_Classes[] = {
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_PopulateEvent, 0, PopulateEventFactory},
    {CLSID_TEST_PASS_FILTER, 0, PlainFactory<PassFilter>},
    {CLSID_BENCH_ACTOR, 0, PlainFactory<CountingActor>},
};

// Ids here must agree with the constants above: "Actor" is CLSID_BENCH_ACTOR, and the two events
// are EVENT_SYNC and EVENT_POOLED. Both events have the same eight fields and the same filter;
// only "sync" against "deferred" differs, so the two kinds of throw carry equal data.
const char *SOURCE = R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {"EventBus": "0x000003EC", "PopulateEvent": "0x000003F9", "Filter": "0x02000B02",
              "Actor": "0x04000B03"},
  "modules": [{"name": "tavrin-sensor", "kind": 1, "classes": ["EventBus", "PopulateEvent", "Filter", "Actor"]}],
  "receivers": [{"name": "a", "class": "Actor"}, {"name": "b", "class": "Actor"}, {"name": "c", "class": "Actor"}],
  "filters": [{"name": "pass", "class": "Filter"}],
  "fields": [{"id": 1, "name": "F1", "type": "0x0002"}, {"id": 2, "name": "F2", "type": "0x0002"},
             {"id": 3, "name": "F3", "type": "0x0002"}, {"id": 4, "name": "F4", "type": "0x0002"},
             {"id": 5, "name": "F5", "type": "0x0002"}, {"id": 6, "name": "F6", "type": "0x0002"},
             {"id": 7, "name": "F7", "type": "0x0002"}, {"id": 8, "name": "F8", "type": "0x0002"}],
  "events": [{"id": "0x30000001", "name": "Sync",
              "fields": [{"id": 1}, {"id": 2}, {"id": 3}, {"id": 4}, {"id": 5}, {"id": 6}, {"id": 7}, {"id": 8}]},
             {"id": "0x30000002", "name": "Pooled",
              "fields": [{"id": 1}, {"id": 2}, {"id": 3}, {"id": 4}, {"id": 5}, {"id": 6}, {"id": 7}, {"id": 8}]}],
  "routes": {
    "Sync": [{"filter": "pass", "pass": [{"sync": "a", "value": 1}, {"sync": "b", "value": 4},
                                          {"sync": "c", "value": 8}]}],
    "Pooled": [{"filter": "pass", "pass": [{"deferred": "a", "value": 1}, {"deferred": "b", "value": 4},
                                            {"deferred": "c", "value": 8}]}]
  }
})json";

// The bus is built on the first call and then shared by the benchmarks. They call Ready() before
// their timed loops, which keeps the construction out of the measurements.
BenchBus<g_Classes> &TheBus()
{
    static BenchBus<g_Classes> bus(Json::parse(SOURCE));
    return bus;
}

Values SampleValues()
{
    Values values;
    for (uint64_t i = 0; i < 8; i++) {
        // Repeats the index in all eight bytes, so each field differs: index 3 gives
        // 0x0303030303030303.
        values.Field[i] = i * 0x0101010101010101ull;
    }
    return values;
}

// Field numbers start at 1, so field 8 reads Field[7]. Without noinline the compiler could fold
// the body into its caller and the baseline would lose its call.
__attribute__((noinline)) void DirectReceiver(const Values *values, uint32_t field)
{
    benchmark::DoNotOptimize(values->Field[field - 1]);
    g_Calls.fetch_add(1, std::memory_order_release);
}

// The pointers themselves are volatile, so each call has to load its target from memory and cannot
// be resolved at compile time.
void (*volatile g_Receivers[3])(const Values *, uint32_t) = {DirectReceiver, DirectReceiver, DirectReceiver};

void BM_DirectCalls(benchmark::State &state)
{
    const Values source = SampleValues();
    for (auto _ : state) {
        Values copy;
        std::memcpy(&copy, &source, sizeof(copy));
        // Forces the copy to exist in memory; otherwise the compiler could drop it and read from
        // the source.
        benchmark::DoNotOptimize(copy);
        g_Receivers[0](&copy, 1);
        g_Receivers[1](&copy, 4);
        g_Receivers[2](&copy, 8);
    }
}
BENCHMARK(BM_DirectCalls);

void BM_SynchronousThrow(benchmark::State &state)
{
    if (!TheBus().Ready()) {
        state.SkipWithError("the bus could not be built");
        return;
    }
    IEventBus *bus = TheBus().Bus();
    const Values source = SampleValues();
    for (auto _ : state) {
        // Making and filling the record is inside the timed loop on purpose, as the counterpart of
        // the memcpy in BM_DirectCalls.
        IEvent *event = TheBus().MakeEvent(EVENT_SYNC, source);
        if (event == nullptr) {
            state.SkipWithError("the event could not be populated");
            break;
        }
        // The throw consumes the reference from MakeEvent, so there is no Release here.
        bus->QVThrow(event);
    }
}
BENCHMARK(BM_SynchronousThrow);

// The bus's share alone: one populated record thrown again and again (a reference taken per throw
// for the bus to drop).
void BM_SynchronousThrowOnly(benchmark::State &state)
{
    // A bus that is not ready also yields null, so the one check below covers both failures.
    IEvent *event = TheBus().Ready() ? TheBus().MakeEvent(EVENT_SYNC, SampleValues()) : nullptr;
    if (event == nullptr) {
        state.SkipWithError("the event could not be populated");
        return;
    }
    IEventBus *bus = TheBus().Bus();
    for (auto _ : state) {
        event->AddRef();
        bus->QVThrow(event);
    }
    // Drops the reference that MakeEvent gave; those added in the loop were used up by the throws.
    event->Release();
}
BENCHMARK(BM_SynchronousThrowOnly);

// The object model's share alone: a record's allocation and reference operations (RecordFloor.h)
// around the baseline's copy and calls, without any field look-up, routing or filter.
void BM_ObjectModelFloor(benchmark::State &state)
{
    const Values source = SampleValues();
    for (auto _ : state) {
        // The lambda repeats the copy and the three calls of BM_DirectCalls, so the difference
        // between the two times is what RecordLifecycle adds.
        bool made = RecordLifecycle([&](FloorRecord *record) {
            std::memcpy(&record->Values, &source, sizeof(source));
            benchmark::DoNotOptimize(record->Values);
            g_Receivers[0](&record->Values, 1);
            g_Receivers[1](&record->Values, 4);
            g_Receivers[2](&record->Values, 8);
        });
        if (!made) {
            state.SkipWithError("the pool refused the record");
            break;
        }
    }
}
BENCHMARK(BM_ObjectModelFloor);

// Records per iteration: 16 means 48 receiver calls to wait for, 256 means 768.
int Batch()
{
    return ShortBenchRun() ? 16 : 256;
}

// Has no timeout, so the target may count only calls that have already been handed over and are
// sure to run.
void WaitForCalls(uint64_t target)
{
    while (g_Calls.load(std::memory_order_acquire) < target) {
        std::this_thread::yield();
    }
}

// The plain thread pool: each task makes the 3 calls on its copy of the values.
class PlainPool {
public:
    explicit PlainPool(uint32_t workers)
    {
        for (uint32_t i = 0; i < workers; i++) {
            m_Threads.emplace_back([this] { Work(); });
        }
    }
    ~PlainPool()
    {
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            // Set under the lock so that a worker that has just found nothing to do cannot miss
            // the change before it goes to sleep.
            m_Stop = true;
        }
        m_Wake.notify_all();
        // Workers use the lock, queue and flag until they return, so they must be joined before
        // the members are destroyed.
        for (std::thread &thread : m_Threads) {
            thread.join();
        }
    }
    void Post(const Values &values)
    {
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            m_Tasks.push_back(values);
        }
        // Notifies after the lock is released, so the woken worker need not block on it at once.
        m_Wake.notify_one();
    }

private:
    void Work()
    {
        for (;;) {
            std::unique_lock<std::mutex> hold(m_Lock);
            m_Wake.wait(hold, [this] { return m_Stop || !m_Tasks.empty(); });
            // The wait ends with an empty queue only when m_Stop is set. Tasks still queued at
            // shutdown are therefore run before the workers leave.
            if (m_Tasks.empty()) {
                return;
            }
            Values values = m_Tasks.front();
            m_Tasks.pop_front();
            // The task is now a local copy, so the calls run without the lock and other workers
            // can take tasks meanwhile.
            hold.unlock();
            g_Receivers[0](&values, 1);
            g_Receivers[1](&values, 4);
            g_Receivers[2](&values, 8);
        }
    }

    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::deque<Values> m_Tasks;
    bool m_Stop = false;
    std::vector<std::thread> m_Threads;
};

void BM_PlainPoolHandOff(benchmark::State &state)
{
    PlainPool pool(DispatchPoolWorkers(uint32_t(sysconf(_SC_NPROCESSORS_CONF))));
    const Values source = SampleValues();
    // Starts from the calls counted so far. With 1000 counted and a batch of 256, the first wait
    // is for 1768 and the second for 2536.
    uint64_t target = g_Calls.load();
    for (auto _ : state) {
        for (int i = 0; i < Batch(); i++) {
            pool.Post(source);
        }
        target += 3 * uint64_t(Batch());
        WaitForCalls(target);
    }
    // An item is one posted task, not one receiver call, which matches the one record per item in
    // BM_PooledThrow.
    state.SetItemsProcessed(state.iterations() * Batch());
}
// The calls run on other threads, so the CPU time of the benchmark's own thread would leave out
// most of the work. This also adds "/real_time" to the reported name.
BENCHMARK(BM_PlainPoolHandOff)->UseRealTime();

void BM_PooledThrow(benchmark::State &state)
{
    if (!TheBus().Ready()) {
        state.SkipWithError("the bus could not be built");
        return;
    }
    IEventBus *bus = TheBus().Bus();
    const Values source = SampleValues();
    uint64_t target = g_Calls.load();
    for (auto _ : state) {
        for (int i = 0; i < Batch(); i++) {
            IEvent *event = TheBus().MakeEvent(EVENT_POOLED, source);
            if (event == nullptr) {
                state.SkipWithError("the event could not be populated");
                return;
            }
            bus->QVThrow(event);
        }
        // Each throw leads to three deferred dispatches, one for each receiver on the "Pooled"
        // route.
        target += 3 * uint64_t(Batch());
        WaitForCalls(target);
    }
    state.SetItemsProcessed(state.iterations() * Batch());
}
BENCHMARK(BM_PooledThrow)->UseRealTime();
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Benchmarks are looked up by name as plain strings, so renaming one, or removing its
    // UseRealTime, means changing the strings here as well.
    RunBenchmarks([](const RatioReporter &reporter) {
        reporter.PrintRatio("synchronous throw / direct calls", "BM_SynchronousThrow", "BM_DirectCalls");
        reporter.PrintRatio("throw of a populated record / direct calls", "BM_SynchronousThrowOnly",
                            "BM_DirectCalls");
        reporter.PrintRatio("object model's share alone / direct calls", "BM_ObjectModelFloor",
                            "BM_DirectCalls");
        reporter.PrintRatio("pooled throw / plain pool hand-off", "BM_PooledThrow/real_time",
                            "BM_PlainPoolHandOff/real_time");
    });
    return 0;
}
