// ProcessEvent2 on a live instance: an event whose three scalar fields key an instance already in
// state Started, one action (an accumulator add), with 1k and 65,536 live instances (the
// per-container cap), on 1 and 2 threads. The reference reads the same three fields from the same
// events, packs them as key bytes and updates a state in a std::unordered_map under a
// std::shared_mutex. At 2 threads the locks an event on a live instance takes (the container's
// rundown, the instance table's lock shared and one bucket's exclusive) are timed alone as the
// floor, and beside them every shared word the event's path writes: those three, the containers'
// lock and the container's bucket (both shared) and the call's heap block taken from the
// lookaside list and given back. Heap bytes per instance are counted beside the map's per entry,
// and a wildcard key delivered to instances enlisted under it (in a second container) gives the
// fan-out figure. At 2 threads each time is the run's wall time per event of both threads together,
// so 0.5 of the 1-thread time is two threads fully at once; work no thread shares, timed the same
// way, shows how much of that the machine gave in the same run. The manager runs on the real bus with the
// sample configuration and the benchmark's own indexes and container.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchBus.h"
#include "BenchRatios.h"
#include "ComponentFactory.h"
#include "CorrelatorConfig.h"
#include "CorrelatorManager.h"
#include "CorrelatorSample.h"
#include "Crc32.h"
#include "EventBus.h"
#include "HostServices.h"
#include "Lookaside.h"
#include "PopulateEvent.h"
#include "QvCallbacks.h"
#include "QvRundown.h"
#include "QvRwLock.h"
#include "RealBus.h"
#include "TagSet.h"
#include "TupleTable.h"

namespace {
constexpr uint32_t E_TICK = 0x3F000042;
constexpr uint16_t INDEX_BY_THREE = 2;
constexpr uint16_t COLUMN_TICK = 4;
// The fan-out container: its instances are enlisted under their first field.
constexpr uint64_t FAN_OUT_CONTAINER = CorrelatorSample::CONTAINER_ID + 1;
constexpr uint16_t INDEX_ENLISTED = 0;
constexpr uint16_t INDEX_BY_FIRST = 1;
constexpr uint16_t FAN_OUT_COLUMN_TICK = 0;
constexpr uint64_t TICK_BY_THREE =
    MakeCorrelatorHandle(CorrelatorSample::CONTAINER_ID, INDEX_BY_THREE, COLUMN_TICK);
constexpr uint64_t TICK_ENLISTED =
    MakeCorrelatorHandle(FAN_OUT_CONTAINER, INDEX_ENLISTED, FAN_OUT_COLUMN_TICK);
constexpr uint64_t TICK_BY_FIRST =
    MakeCorrelatorHandle(FAN_OUT_CONTAINER, INDEX_BY_FIRST, FAN_OUT_COLUMN_TICK);
// Instances sharing the first field (and so one wildcard key) for the fan-out figure.
constexpr uint32_t FAN_OUT = 64;
constexpr uint64_t FAN_OUT_FIRST = uint64_t(1) << 40;
constexpr uint16_t F_A = 1, F_B = 2, F_C = 6;
constexpr uint32_t MOST_INSTANCES = 65536;
constexpr uint32_t FIRST_FAN_OUT = MOST_INSTANCES - FAN_OUT;

const ClassTableRow CLASSES[] = {
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_PopulateEvent, 0, PopulateEventFactory},
    {CLSID_TagSet, 0, TagSetFactory},
    {CLSID_CorrelatorManager, 0, SingletonFactory<CorrelatorManager>},
    {CLSID_TEST_RECEIVER, 0, PlainFactory<TestReceiver>},
    {CLSID_TEST_PASS_FILTER, 0, PlainFactory<PassFilter>},
};

// The sample's configuration with one more index (three scalar fields in an instance table of its
// own), a column and an event: a tick from either state moves the instance to Started and adds 1.
// A second container does the same with every instance enlisted under its first field in a
// wildcard table, and an index that reaches them by the first field alone.
Json BenchSource()
{
    Json source = CorrelatorSample::Source(2000);
    Json &containers = source["singletons"][0]["block"]["containers"];
    const Json tick = Json::parse(
        R"({"from": ["Idle", "Started"], "on": "Tick", "to": "Started", "actions": [{"add": 1}]})");
    Json &container = containers[0];
    container["instanceTables"] = 2;
    container["columns"].push_back("Tick");
    container["indexes"].push_back(Json::parse(
        R"({"name": "ByThree", "fields": [1, 2, 6], "instanceTable": 1, "accumulators": 1, "dataSlots": 0})"));
    container["transitions"].push_back(tick);
    containers.push_back(Json::parse(R"({"name": "FanOut", "instanceTables": 1, "wildCardTables": 1,
        "states": ["Idle", "Started"], "columns": ["Tick"],
        "indexes": [{"name": "Enlisted", "fields": [1, 2, 6], "instanceTable": 0,
                     "enlist": [{"table": 0, "dimensions": [0]}], "accumulators": 1, "dataSlots": 0},
                    {"name": "ByFirst", "fields": [1], "wildCardTable": 0}]})"));
    containers[1]["id"] = FAN_OUT_CONTAINER;
    containers[1]["transitions"].push_back(tick);
    source["events"].push_back(
        Json::parse(R"({"id": "0x3F000042", "name": "Tick", "fields": [{"id": 1}, {"id": 2}, {"id": 6}]})"));
    source["routes"]["Tick"] = Json::parse(
        R"([{"filter": "pass", "pass": [{"sync": "CorrelatorManager", "handle": "WriteAfterStart.ByThree.Tick"}]}])");
    return source;
}

class BenchManager {
public:
    BenchManager()
    {
        InitializeCallbacks();
        m_Status = m_Real.Start(TestModule<CLASSES>());
        if (QV_SUCCESS(m_Status)) {
            m_Status = m_Real.Build(BenchSource());
        }
        if (QV_SUCCESS(m_Status)) {
            m_Real.Private()->CommitSingletons(true);
            m_Status = m_Real.Activate();
        }
        if (QV_SUCCESS(m_Status)) {
            m_Real.Publish();
            m_Status = HostServices::CreateInstance(m_Real.Context(), CLSID_CorrelatorManager, IID_IObject,
                                                    reinterpret_cast<void **>(&m_Object));
        }
        m_Manager = QV_SUCCESS(m_Status) ? dynamic_cast<CorrelatorManager *>(m_Object) : nullptr;
        for (uint32_t i = 0; m_Manager != nullptr && i < MOST_INSTANCES; i++) {
            // The last FAN_OUT events share their first field.
            uint64_t a = i < FIRST_FAN_OUT ? i : FAN_OUT_FIRST, b = i * 7, c = i * 13;
            auto fields = EventFields(F_A, &a, F_B, &b, F_C, &c);
            IEvent *event = MakeEvent(fields.data());
            if (event == nullptr) {
                m_Manager = nullptr;
                break;
            }
            m_Events.push_back(event);
        }
    }
    bool Ready() const { return m_Manager != nullptr; }

    // Delivers the i-th event as the bus's route to the handle would.
    STATUS Deliver(uint32_t i, uint64_t handle = TICK_BY_THREE)
    {
        DispatchContext dispatch = {m_Real.Bus(), nullptr};
        return m_Manager->ProcessEvent(&dispatch, m_Events[i], handle);
    }
    // The accumulator of the i-th event's instance in the fan-out container.
    uint64_t Accumulator(uint32_t i)
    {
        DispatchContext dispatch = {m_Real.Bus(), nullptr};
        CorrelatorKey keys[3];
        KeysOf(i, keys);
        uint64_t count = 0;
        m_Manager->GetCorrelatorAccumulator(&dispatch, FAN_OUT_CONTAINER, INDEX_ENLISTED, 3, keys, 0, &count);
        return count;
    }
    // Whether the i-th event's instance is live, asked as a filter would.
    bool Live(uint32_t i)
    {
        DispatchContext dispatch = {m_Real.Bus(), nullptr};
        CorrelatorKey keys[3];
        KeysOf(i, keys);
        uint8_t exists = 0;
        m_Manager->CorrelatorExists(&dispatch, CorrelatorSample::CONTAINER_ID, INDEX_BY_THREE, 3, keys,
                                    &exists);
        return exists == 1;
    }
    IEvent *Event(uint32_t i) const { return m_Events[i]; }

private:
    IEvent *MakeEvent(const FieldPair *fields) { return PopulatedEvent(m_Real, E_TICK, fields); }
    void KeysOf(uint32_t i, CorrelatorKey *keys) const
    {
        const uint16_t ids[] = {F_A, F_B, F_C};
        for (uint16_t f = 0; f < 3; f++) {
            keys[f] = {f, m_Events[i]->GetFieldPointer(ids[f]), sizeof(uint64_t)};
        }
    }

    RealBus m_Real;
    STATUS m_Status = STATUS_UNSUCCESSFUL;
    IObject *m_Object = nullptr;
    CorrelatorManager *m_Manager = nullptr;
    std::vector<IEvent *> m_Events;
};

BenchManager *g_Manager = nullptr;

// Bytes the heap hands out, mapped blocks included.
size_t HeapInUse()
{
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Instances made so far, and heap bytes per instance by the count live when they were made.
uint32_t g_Made = 0;
std::map<uint32_t, double> g_BytesPerInstance;

// The first `live` events made their instances live (the first thread makes them, measuring the
// heap's growth per new instance); each thread hits its own share of them in turn.
void BM_ProcessEventLive(benchmark::State &state)
{
    uint32_t live = uint32_t(state.range(0));
    if (state.thread_index() == 0) {
        size_t before = HeapInUse();
        bool refused = false;
        for (uint32_t i = 0; i < live && !refused; i++) {
            refused = QV_FAILED(g_Manager->Deliver(i));
        }
        if (live > g_Made) {
            g_BytesPerInstance[live] = double(HeapInUse() - before) / double(live - g_Made);
            g_Made = live;
        }
        state.counters["bytes_per_instance"] = g_BytesPerInstance[live];
        if (refused || !g_Manager->Live(0) || !g_Manager->Live(live - 1)) {
            // The loop below then runs no iteration (on any thread).
            state.SkipWithError("an event was refused or its instance is not live");
        }
    }
    uint32_t i = uint32_t(state.thread_index()) * (live / uint32_t(state.threads()));
    STATUS last = STATUS_SUCCESS;
    for (auto _ : state) {
        last = g_Manager->Deliver(i);
        i = i + 1 == live ? 0 : i + 1;
    }
    if (QV_FAILED(last)) {
        state.SkipWithError("an event was refused");
    }
}
BENCHMARK(BM_ProcessEventLive)->Arg(1000)->Arg(MOST_INSTANCES)->UseRealTime();
BENCHMARK(BM_ProcessEventLive)->Arg(1000)->Threads(2)->UseRealTime();

struct KeyedStates {
    std::unordered_map<std::string, uint16_t> States;
    std::shared_mutex Lock;

    void Touch(IEvent *event)
    {
        char key[3 * sizeof(uint64_t)];
        const uint16_t ids[] = {F_A, F_B, F_C};
        for (size_t f = 0; f < 3; f++) {
            std::memcpy(key + f * sizeof(uint64_t), event->GetFieldPointer(ids[f]), sizeof(uint64_t));
        }
        std::unique_lock<std::shared_mutex> hold(Lock);
        States[std::string(key, sizeof(key))] = 1;
    }
};
KeyedStates *g_Map = nullptr;

// The first thread fills a new map (measuring the heap's growth per entry); all threads share it.
void BM_SharedMutexMap(benchmark::State &state)
{
    uint32_t live = uint32_t(state.range(0));
    if (state.thread_index() == 0) {
        size_t before = HeapInUse();
        g_Map = new KeyedStates();
        for (uint32_t i = 0; i < live; i++) {
            g_Map->Touch(g_Manager->Event(i));
        }
        state.counters["bytes_per_instance"] = double(HeapInUse() - before) / double(live);
    }
    uint32_t i = uint32_t(state.thread_index()) * (live / uint32_t(state.threads()));
    for (auto _ : state) {
        g_Map->Touch(g_Manager->Event(i));
        i = i + 1 == live ? 0 : i + 1;
    }
    if (state.thread_index() == 0) {
        delete g_Map;
        g_Map = nullptr;
    }
}
BENCHMARK(BM_SharedMutexMap)->Arg(1000)->Arg(MOST_INSTANCES)->UseRealTime();
BENCHMARK(BM_SharedMutexMap)->Arg(1000)->Threads(2)->UseRealTime();

// The locks alone, as an event on a live instance takes them: the container's rundown, the
// instance table's lock (shared) and the key's bucket (exclusive), over a table of the initial 12
// buckets; on the whole path also the containers' lock and the container's bucket (both shared, on
// a table of the same kind) and the call's heap block from the lookaside list and back.
struct PathLocks {
    QvRwLock ContainersLock;
    TupleTable ContainersTable;
    QvRundownRef Rundown;
    TupleTable Instances;
    LookasideList Heaps;
};
PathLocks *g_Locks = nullptr;

void TakeLocks(benchmark::State &state, bool wholePath)
{
    if (state.thread_index() == 0 && g_Locks == nullptr) {
        g_Locks = new PathLocks();
        QvInitializeRwLock(&g_Locks->ContainersLock);
        QvInitializeRundown(&g_Locks->Rundown);
        if (QV_FAILED(g_Locks->ContainersTable.InitializeTable(0, "BenchContainers")) ||
            QV_FAILED(g_Locks->Instances.InitializeTable(0, "BenchTable")) ||
            QV_FAILED(QvInitializeLookasideList(&g_Locks->Heaps, nullptr, nullptr, NonPagedPool, 0,
                                                CORRELATOR_HEAP_BLOCK_SIZE, POOL_TAG_CORRELATOR_HEAP, 0))) {
            std::fprintf(stderr, "the lock floor's tables were not made\n");
            std::exit(1);
        }
    }
    PathLocks &locks = *g_Locks;
    const uint32_t buckets = TupleTable::INITIAL_BUCKETS;
    const uint32_t containerBucket = 0;
    uint32_t i = uint32_t(state.thread_index());
    for (auto _ : state) {
        uint32_t bucket = (i++ * 7) % buckets;
        void *heap = nullptr;
        if (wholePath) {
            heap = QvAllocateFromLookasideList(&locks.Heaps);
            QvAcquireRwLockShared(&locks.ContainersLock);
            locks.ContainersTable.LockBucketShared(containerBucket);
            locks.ContainersTable.UnlockBucket(containerBucket);
        }
        QvAcquireRundown(&locks.Rundown);
        if (wholePath) {
            QvReleaseRwLock(&locks.ContainersLock);
        }
        locks.Instances.LockTable();
        locks.Instances.LockBucketExclusive(bucket);
        locks.Instances.UnlockBucket(bucket);
        locks.Instances.UnlockTable();
        QvReleaseRundown(&locks.Rundown);
        if (wholePath) {
            QvFreeToLookasideList(&locks.Heaps, heap);
        }
    }
}

void BM_LocksOnly(benchmark::State &state)
{
    TakeLocks(state, false);
}
BENCHMARK(BM_LocksOnly)->Threads(2)->UseRealTime();

void BM_PathLocks(benchmark::State &state)
{
    TakeLocks(state, true);
}
BENCHMARK(BM_PathLocks)->Threads(2)->UseRealTime();

// Work no thread shares: the CRC-32 of a buffer of the thread's own.
void BM_PrivateWork(benchmark::State &state)
{
    std::vector<uint8_t> data(2048, uint8_t(state.thread_index()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ComputeCrc32(0, data.data(), data.size()));
    }
}
BENCHMARK(BM_PrivateWork)->UseRealTime();
BENCHMARK(BM_PrivateWork)->Threads(2)->UseRealTime();

// A wildcard key delivered to the FAN_OUT instances enlisted under it, newest first.
void BM_WildCardFanOut(benchmark::State &state)
{
    for (uint32_t i = FIRST_FAN_OUT; i < MOST_INSTANCES; i++) {
        if (QV_FAILED(g_Manager->Deliver(i, TICK_ENLISTED))) {
            state.SkipWithError("an event was refused");
            return;
        }
    }
    uint64_t before = g_Manager->Accumulator(MOST_INSTANCES - 1);
    int64_t events = 0;
    for (auto _ : state) {
        g_Manager->Deliver(FIRST_FAN_OUT, TICK_BY_FIRST);
        events++;
    }
    if (g_Manager->Accumulator(MOST_INSTANCES - 1) - before != uint64_t(events)) {
        state.SkipWithError("the wildcard key did not reach every instance");
    }
    state.counters["instances_per_event"] = FAN_OUT;
}
BENCHMARK(BM_WildCardFanOut)->UseRealTime();
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    g_Manager = new BenchManager();
    if (!g_Manager->Ready()) {
        std::fprintf(stderr, "the correlator manager did not start\n");
        return 1;
    }
    RunBenchmarks([](const RatioReporter &reporter) {
        for (const char *live : {"1000", "65536"}) {
            std::string suffix = std::string("/") + live + "/real_time";
            std::string what = std::string("ProcessEvent2 live vs shared_mutex map, ") + live;
            reporter.PrintRatio(what.c_str(), "BM_ProcessEventLive" + suffix, "BM_SharedMutexMap" + suffix);
        }
        const std::string twoThreads = "/1000/real_time/threads:2";
        reporter.PrintRatio("ProcessEvent2 live, 2 threads vs 1 (0.5 ideal)",
                            "BM_ProcessEventLive" + twoThreads, "BM_ProcessEventLive/1000/real_time");
        reporter.PrintRatio("unshared work, 2 threads vs 1 (same run)", "BM_PrivateWork/real_time/threads:2",
                            "BM_PrivateWork/real_time");
        reporter.PrintRatio("ProcessEvent2 live vs map, 1000, 2 threads", "BM_ProcessEventLive" + twoThreads,
                            "BM_SharedMutexMap" + twoThreads);
        reporter.PrintRatio("ProcessEvent2 live vs its locks, 2 threads", "BM_ProcessEventLive" + twoThreads,
                            "BM_LocksOnly/real_time/threads:2");
        reporter.PrintRatio("floor: its locks vs map, 2 threads", "BM_LocksOnly/real_time/threads:2",
                            "BM_SharedMutexMap" + twoThreads);
        reporter.PrintRatio("ProcessEvent2 live vs its path's locks, 2 threads",
                            "BM_ProcessEventLive" + twoThreads, "BM_PathLocks/real_time/threads:2");
        reporter.PrintRatio("floor: its path's locks vs map, 2 threads", "BM_PathLocks/real_time/threads:2",
                            "BM_SharedMutexMap" + twoThreads);
        const RatioReporter::Run *instances = reporter.Find("BM_ProcessEventLive/65536/real_time");
        const RatioReporter::Run *entries = reporter.Find("BM_SharedMutexMap/65536/real_time");
        if (instances != nullptr && entries != nullptr &&
            instances->counters.count("bytes_per_instance") != 0 &&
            entries->counters.count("bytes_per_instance") != 0) {
            double mine = instances->counters.at("bytes_per_instance");
            double map = entries->counters.at("bytes_per_instance");
            reporter.PrintLine("ratio %-40s %6.2f  (%.0f / %.0f heap bytes)\n",
                               "memory per instance vs map entry", map > 0 ? mine / map : 0.0, mine, map);
        }
        const RatioReporter::Run *fanOut = reporter.Find("BM_WildCardFanOut/real_time");
        if (fanOut != nullptr) {
            double perEvent = fanOut->GetAdjustedRealTime();
            reporter.PrintLine(
                "wildcard fan-out: %u instances per event, %.0f ns per event, %.1f ns per instance\n",
                FAN_OUT, perEvent, perEvent / FAN_OUT);
        }
    });
    return 0;
}
