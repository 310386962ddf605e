// The tag filter's Evaluate on a real bus with the real situational model: the subject is the tags
// of a thing (20 small, 5 large), found by a one-cell query keyed on the event's key and answered
// from the model's tag cache, and operation 1 asks whether it is a subset of a configured set (the
// same tags and 5 more). On 1 and 8 threads, each thread on a key of its own, against the plain form
// of the same work: an std::unordered_map look-up of the key and the subset test of a
// std::bitset<512> of the small tags with std::includes over the sorted large ones. The object
// model's floor (bench/common/RecordFloor.h) is printed beside: an evaluation makes two objects (the
// query's result set and the subject's tag set).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bitset>
#include <unordered_map>
#include <vector>

#include "BenchRatios.h"
#include "ComponentFactory.h"
#include "EventBus.h"
#include "EventTestSupport.h"
#include "HostServices.h"
#include "ModelSample.h"
#include "PassFilter.h"
#include "PopulateEvent.h"
#include "PrivateInstallRoot.h"
#include "QvCallbacks.h"
#include "RealBus.h"
#include "RecordFloor.h"
#include "ResultSet.h"
#include "SMEnhancer.h"
#include "SMReceiver.h"
#include "SimpleStore.h"
#include "SituationalModel.h"
#include "TagFilter.h"
#include "TagSet.h"
#include "Uid.h"

namespace {

using namespace ModelSample;

constexpr int SMALL_TAGS = 20;
constexpr int LARGE_TAGS = 5;
constexpr int EXTRA_TAGS = 5; // configured beside the subject's
constexpr uint64_t KEYS = 8;  // one per thread, well within the tag cache

class IdleActor : public Implements<IActor> {
public:
    explicit IdleActor(ComponentContext *owner) : ObjectBase(owner) {}
    STATUS ProcessEvent(DispatchContext *, IEvent *, ULONG) override { return STATUS_SUCCESS; }
};
constexpr uint32_t CLSID_RECORDER = 0x04000A70;

const ClassTableRow g_Classes[] = {
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_PopulateEvent, 0, PopulateEventFactory},
    {CLSID_SituationalModel, 0, SituationalModelFactory},
    {CLSID_SMReceiver, 0, SMReceiverFactory},
    {CLSID_ResultSet, 0, ResultSetFactory},
    {CLSID_Uid, 0, UidFactory},
    {CLSID_TagSet, 0, TagSetFactory},
    {CLSID_PassFilter, 0, PassFilterFactory},
    {CLSID_SMEnhancer, 0, SMEnhancerFactory},
    {CLSID_TagFilter, 0, TagFilterFactory},
    {CLSID_RECORDER, 0, PlainFactory<IdleActor>},
};

// Small tags spread over the bitmap, large ones above it in several high keys.
std::vector<TagValue> SubjectTags()
{
    std::vector<TagValue> tags;
    for (TagValue i = 0; i < SMALL_TAGS; i++) {
        tags.push_back(3 + i * 25);
    }
    for (TagValue i = 0; i < LARGE_TAGS; i++) {
        tags.push_back((i % 3 + 1) << 32 | (0x1000 + i * 77));
    }
    return tags;
}

std::vector<TagValue> ConfiguredTags()
{
    std::vector<TagValue> tags = SubjectTags();
    for (TagValue i = 0; i < EXTRA_TAGS; i++) {
        tags.push_back(i % 2 == 0 ? 4 + i * 50 : (2ull << 32 | (0x9000 + i)));
    }
    return tags;
}

// Things keep the tags a Write event unions in (disposition 0); query 1 gives a thing's tags; the
// filter's subject is query 1 on the event's key, its operand the configured tags (operation 1).
Json BenchSource()
{
    const Json key = {{"collection", THINGS}, {"kind", 2}, {"value", {{"field", F_KEY}}}};
    const Json fields =
        Json::array({{{"field", ModelSample::F_TAGS}, {"attribute", TAGS}, {"operation", 6}}});
    const Json dispositions = {{{"records", Json::array({{{"key", key}, {"type", 1}, {"fields", fields}}})}}};
    const Json queries = {
        {{"id", 1},
         {"parameterCount", 1},
         {"chain", Json::array({{{"collection", THINGS}, {"kind", 1}, {"value", {{"index", 0}}}}})},
         {"columns", Json::array({TAGS})}}};
    const Json routes = {
        {"Write", {{{"filter", "pass"}, {"pass", {{{"sync", "SMReceiver"}, {"value", 0}}}}}}}};
    Json source = Source(Block(dispositions, queries), routes, Json::array({{{"class", "SMReceiver"}}}));
    source["classes"]["TagFilter"] = "0x02000409";
    source["modules"][0]["classes"].push_back("TagFilter");
    Json entries = Json::array();
    for (TagValue tag : ConfiguredTags()) {
        entries.push_back({{"type", TagFilterTagType}, {"value", {{"u64", tag}}}});
    }
    const Json subject = {{"query", 1},
                          {"values", {{"entries", {{{"type", 1}, {"value", {{"u16", F_KEY}}}}}}}}};
    source["filters"].push_back(
        {{"name", "subjectInConfig"},
         {"class", "TagFilter"},
         {"block",
          {{"operands", {subject, {{"operation", TAG_OP_SUBSET}, {"values", {{"entries", entries}}}}}}}}});
    return source;
}

ITagCollection *NewCollection(ComponentContext *context, const std::vector<TagValue> &tags)
{
    ITagSet *set = nullptr;
    if (QV_FAILED(HostServices::CreateInstance(context, CLSID_TagSet, IID_ITagSet,
                                               reinterpret_cast<void **>(&set)))) {
        return nullptr;
    }
    std::vector<const TagValue *> pointers;
    for (const TagValue &tag : tags) {
        pointers.push_back(&tag);
    }
    ITagCollection *collection = nullptr;
    if (QV_FAILED(set->PopulateByArray(pointers.data(), uint32_t(pointers.size())))) {
        set->Release();
        return nullptr;
    }
    set->ProduceTagCollection(false, &collection);
    set->Release();
    return collection;
}

// The bus, the model holding each key's thing and a configured tag filter, for the whole run.
class BenchFilter {
public:
    BenchFilter()
    {
        if (!PrivateMounts::EnterPrivateInstallRoot() || QV_FAILED(InitializeSimpleStore())) {
            return;
        }
        InitializeCallbacks();
        if (QV_FAILED(m_Status = m_Real.Start(TestModule<g_Classes>())) ||
            QV_FAILED(m_Status = m_Real.Prepare(CompileSample(BenchSource())))) {
            return;
        }
        m_Real.Publish();
        if (QV_FAILED(m_Status = m_Real.Initialize())) {
            return;
        }
        m_Real.Private()->CommitSingletons(true);
        m_Real.Private()->MarkCurrent();
        if (QV_FAILED(m_Status = m_Real.Activate()) || QV_FAILED(m_Status = MakeFilter()) ||
            QV_FAILED(m_Status = MakeEvents())) {
            return;
        }
    }

    bool Ready() const { return QV_SUCCESS(m_Status); }
    STATUS Status() const { return m_Status; }

    uint8_t Evaluate(uint64_t key)
    {
        uint8_t scratch[DISPATCH_SCRATCH_SIZE];
        DispatchContext dispatch{m_Real.Bus(), scratch};
        return m_Filter->Evaluate(&dispatch, m_Events[key]);
    }

private:
    STATUS MakeFilter()
    {
        IConfigurable *configurable = nullptr;
        STATUS status = HostServices::CreateInstance(m_Real.Context(), CLSID_TagFilter, IID_IConfigurable,
                                                     reinterpret_cast<void **>(&configurable));
        if (QV_FAILED(status)) {
            return status;
        }
        const ConfigComponentRecord &record = ConfigFilters(m_Real.Root().Bus)[1];
        const std::span<const uint8_t> block = ComponentBlock(record);
        IReceiveInterface *receive = nullptr;
        SituationalModel *model = SituationalModel::Find(m_Real.Context());
        if (QV_SUCCESS(status = configurable->SetConfiguration(block.data(), block.size())) &&
            QV_SUCCESS(status = QueryInterfaceAs(configurable, &receive))) {
            status = receive->ReceiveInterface(CLSID_SituationalModel, IID_ISituationalModelQuery,
                                               static_cast<ISituationalModelQuery *>(model));
            receive->Release();
        }
        if (QV_SUCCESS(status)) {
            status = QueryInterfaceAs(configurable, &m_Filter);
        }
        configurable->Release();
        return status;
    }

    // Each key's thing stored through the model's receiver, and the event each evaluation reads.
    STATUS MakeEvents()
    {
        ITagCollection *tags = NewCollection(m_Real.Context(), SubjectTags());
        if (tags == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        STATUS status = STATUS_SUCCESS;
        for (uint64_t key = 0; key < KEYS && QV_SUCCESS(status); key++) {
            auto fields = EventFields(F_KEY, &key, ModelSample::F_TAGS, &tags);
            status =
                MakePopulatedEvent(m_Real.Context(), m_Real.Bus(), E_WRITE, fields.data(), &m_Events[key]);
            if (QV_SUCCESS(status)) {
                m_Events[key]->AddRef();
                m_Real.Bus()->QVThrow(m_Events[key]);
            }
        }
        tags->Release();
        return status;
    }

    RealBus m_Real;
    IFilter *m_Filter = nullptr;
    IEvent *m_Events[KEYS] = {};
    STATUS m_Status = STATUS_UNSUCCESSFUL;
};

BenchFilter &TheFilter()
{
    static BenchFilter filter;
    return filter;
}

void BM_TagFilterEvaluate(benchmark::State &state)
{
    if (!TheFilter().Ready()) {
        char message[96];
        std::snprintf(message, sizeof(message), "the filter could not be built: 0x%08X (root is needed)",
                      unsigned(TheFilter().Status()));
        state.SkipWithError(message);
        return;
    }
    const uint64_t key = uint64_t(state.thread_index()) % KEYS;
    for (auto _ : state) {
        if (TheFilter().Evaluate(key) != 1) {
            state.SkipWithError("the subject was not a subset of the configured tags");
            break;
        }
    }
}
BENCHMARK(BM_TagFilterEvaluate)->Threads(1)->Threads(8)->UseRealTime();

struct PlainSet {
    std::bitset<SMALL_TAG_COUNT> Small;
    std::vector<TagValue> Large; // sorted
};

PlainSet NewPlainSet(const std::vector<TagValue> &tags)
{
    PlainSet plain;
    for (TagValue tag : tags) {
        if (IsSmallTag(tag)) {
            plain.Small.set(tag);
        } else {
            plain.Large.push_back(tag);
        }
    }
    std::sort(plain.Large.begin(), plain.Large.end());
    return plain;
}

void BM_PlainEvaluate(benchmark::State &state)
{
    static const std::unordered_map<uint64_t, PlainSet> things = [] {
        std::unordered_map<uint64_t, PlainSet> made;
        for (uint64_t key = 0; key < KEYS; key++) {
            made.emplace(key, NewPlainSet(SubjectTags()));
        }
        return made;
    }();
    static const PlainSet configured = NewPlainSet(ConfiguredTags());
    const uint64_t key = uint64_t(state.thread_index()) % KEYS;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&configured);
        auto found = things.find(key);
        const PlainSet &subject = found->second;
        bool subset = found != things.end() && (subject.Small & ~configured.Small).none() &&
                      std::includes(configured.Large.begin(), configured.Large.end(), subject.Large.begin(),
                                    subject.Large.end());
        if (!subset) {
            state.SkipWithError("the plain subject was not a subset");
            break;
        }
    }
}
BENCHMARK(BM_PlainEvaluate)->Threads(1)->Threads(8)->UseRealTime();

void BM_EvaluateFloor(benchmark::State &state)
{
    for (auto _ : state) {
        for (int object = 0; object < 2; object++) {
            RecordLifecycle([](FloorRecord *record) { benchmark::DoNotOptimize(record->Values); });
        }
    }
}
BENCHMARK(BM_EvaluateFloor)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // The private install root is made before any thread starts.
    TheFilter();
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        const std::string t1 = "/real_time/threads:1";
        const std::string t8 = "/real_time/threads:8";
        reporter.PrintRatio("Evaluate, 1 thread / plain (target 20)", "BM_TagFilterEvaluate" + t1,
                            "BM_PlainEvaluate" + t1);
        reporter.PrintRatio("Evaluate, 8 threads / plain", "BM_TagFilterEvaluate" + t8,
                            "BM_PlainEvaluate" + t8);
        reporter.PrintRatio("Evaluate, 1 thread / its floor", "BM_TagFilterEvaluate" + t1,
                            "BM_EvaluateFloor" + t1);
        reporter.PrintRatio("Evaluate, 8 threads / its floor (target 2.5)", "BM_TagFilterEvaluate" + t8,
                            "BM_EvaluateFloor" + t8);
        reporter.PrintLine("time  Evaluate, 1 thread %8.1f ns  (goal under 1000 ns)\n",
                           reporter.RealTime("BM_TagFilterEvaluate" + t1));
    });
    return 0;
}
