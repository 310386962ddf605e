// ProcessEvent2 on a live instance: an event whose three scalar fields key an instance already in
// state Started, one action (an accumulator add), with 1k and 65,536 live instances (the
// per-container cap). The reference reads the same three fields from the same events, packs them
// as key bytes and updates a state in a std::unordered_map under a std::shared_mutex. The manager
// runs on the real bus with the sample configuration and a container of the benchmark's own.
#include <benchmark/benchmark.h>

#include <cstring>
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
#include "EventBus.h"
#include "HostServices.h"
#include "PopulateEvent.h"
#include "QvCallbacks.h"
#include "RealBus.h"
#include "TagSet.h"

namespace {
constexpr uint32_t E_TICK = 0x3F000042;
constexpr uint16_t INDEX_BY_THREE = 2;
constexpr uint16_t COLUMN_TICK = 4;
constexpr uint16_t F_A = 1, F_B = 2, F_C = 6;
constexpr uint32_t MOST_INSTANCES = 65536;

const ClassTableRow CLASSES[] = {
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_PopulateEvent, 0, PopulateEventFactory},
    {CLSID_TagSet, 0, TagSetFactory},
    {CLSID_CorrelatorManager, 0, SingletonFactory<CorrelatorManager>},
    {CLSID_TEST_RECEIVER, 0, PlainFactory<TestReceiver>},
    {CLSID_TEST_PASS_FILTER, 0, PlainFactory<PassFilter>},
};

// The sample's configuration with one more index (three scalar fields in an instance table of its
// own), column and event: a tick from either state moves the instance to Started and adds 1.
Json BenchSource()
{
    Json source = CorrelatorSample::Source(2000);
    Json &container = source["singletons"][0]["block"]["containers"][0];
    container["instanceTables"] = 2;
    container["columns"].push_back("Tick");
    container["indexes"].push_back(Json::parse(
        R"({"name": "ByThree", "fields": [1, 2, 6], "instanceTable": 1, "accumulators": 1, "dataSlots": 0})"));
    container["transitions"].push_back(Json::parse(
        R"({"from": ["Idle", "Started"], "on": "Tick", "to": "Started", "actions": [{"add": 1}]})"));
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
            uint64_t a = i, b = i * 7, c = i * 13;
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

    // Delivers the i-th event as the bus's route would.
    STATUS Deliver(uint32_t i)
    {
        DispatchContext dispatch = {m_Real.Bus(), nullptr};
        return m_Manager->ProcessEvent(
            &dispatch, m_Events[i],
            MakeCorrelatorHandle(CorrelatorSample::CONTAINER_ID, INDEX_BY_THREE, COLUMN_TICK));
    }
    // Whether the i-th event's instance is live, asked as a filter would.
    bool Live(uint32_t i)
    {
        DispatchContext dispatch = {m_Real.Bus(), nullptr};
        const uint16_t ids[] = {F_A, F_B, F_C};
        CorrelatorKey keys[3];
        for (uint16_t f = 0; f < 3; f++) {
            keys[f] = {f, m_Events[i]->GetFieldPointer(ids[f]), sizeof(uint64_t)};
        }
        uint8_t exists = 0;
        m_Manager->CorrelatorExists(&dispatch, CorrelatorSample::CONTAINER_ID, INDEX_BY_THREE, 3, keys,
                                    &exists);
        return exists == 1;
    }
    IEvent *Event(uint32_t i) const { return m_Events[i]; }

private:
    IEvent *MakeEvent(const FieldPair *fields) { return PopulatedEvent(m_Real, E_TICK, fields); }

    RealBus m_Real;
    STATUS m_Status = STATUS_UNSUCCESSFUL;
    IObject *m_Object = nullptr;
    CorrelatorManager *m_Manager = nullptr;
    std::vector<IEvent *> m_Events;
};

BenchManager *g_Manager = nullptr;

// The first `live` events made their instances live; each iteration hits one of them.
void BM_ProcessEventLive(benchmark::State &state)
{
    uint32_t live = uint32_t(state.range(0));
    for (uint32_t i = 0; i < live; i++) {
        if (QV_FAILED(g_Manager->Deliver(i))) {
            state.SkipWithError("an event was refused");
            return;
        }
    }
    if (!g_Manager->Live(0) || !g_Manager->Live(live - 1)) {
        state.SkipWithError("no live instance");
        return;
    }
    uint32_t i = 0;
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

void BM_SharedMutexMap(benchmark::State &state)
{
    uint32_t live = uint32_t(state.range(0));
    std::unordered_map<std::string, uint16_t> states;
    std::shared_mutex lock;
    auto touch = [&](IEvent *event) {
        char key[3 * sizeof(uint64_t)];
        const uint16_t ids[] = {F_A, F_B, F_C};
        for (size_t f = 0; f < 3; f++) {
            std::memcpy(key + f * sizeof(uint64_t), event->GetFieldPointer(ids[f]), sizeof(uint64_t));
        }
        std::unique_lock<std::shared_mutex> hold(lock);
        states[std::string(key, sizeof(key))] = 1;
    };
    for (uint32_t i = 0; i < live; i++) {
        touch(g_Manager->Event(i));
    }
    uint32_t i = 0;
    for (auto _ : state) {
        touch(g_Manager->Event(i));
        i = i + 1 == live ? 0 : i + 1;
    }
}
BENCHMARK(BM_SharedMutexMap)->Arg(1000)->Arg(MOST_INSTANCES)->UseRealTime();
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
    });
    return 0;
}
