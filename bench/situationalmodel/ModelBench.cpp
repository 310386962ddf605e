// The situational model's hot paths on a real bus, against a plain model of the same data (an
// std::unordered_map of the index to a struct of 56 values and an std::set of tags, behind 64
// sharded locks):
// - a disposition that creates a record of 57 attributes (5 values and a tag union), and one that
//   updates 5 values and unions tags into an existing record, on 1 and 8 threads, each thread on
//   its own keys or all on one hot key, called as the bus calls the receiver;
// - a tags query answered from the tag cache (the caller makes a result set, and a tag set from
//   the cell's collection), against a look-up that copies the tags out;
// - a tags query that misses the cache, and a query through a two-item chain.
// Beside each ratio: the storage layer's find and read of the same attributes, and the object
// model's floor (bench/common/RecordFloor.h) times the objects the path makes. The model's
// collection has one partition lock (only the storage's predefined collections have more), so at
// 8 threads the floor is the 1-thread update against the 8-thread plain one.
// TAVRIN_BENCH_SHORT=1 keeps 256 records instead of 4096.
#include <benchmark/benchmark.h>

#include <array>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "BenchRatios.h"
#include "ComponentFactory.h"
#include "ComponentManager.h"
#include "ConfigSample.h"
#include "EventBus.h"
#include "HostServices.h"
#include "ModelSample.h"
#include "PassFilter.h"
#include "PopulateEvent.h"
#include "PrivateInstallRoot.h"
#include "QvCallbacks.h"
#include "RecordFloor.h"
#include "RecordGuard.h"
#include "ResultSet.h"
#include "SMEnhancer.h"
#include "SMReceiver.h"
#include "SMRecordLookup.h"
#include "SMRecordRead.h"
#include "ServiceName.h"
#include "SimpleStore.h"
#include "TagSet.h"
#include "Uid.h"

namespace {

using namespace ModelSample;

constexpr uint32_t E_BENCH = 0x30000020;
constexpr uint32_t VALUES = 56; // besides the index
constexpr uint16_t VALUE_FIELDS[] = {F_FLAGS, F_LINK, F_TIME, F_TREE, F_PARENT};
constexpr uint32_t SHARDS = 64;
constexpr TagValue EVENT_TAGS[] = {7, 0x100000009};

uint32_t KeyCount()
{
    return ShortBenchRun() ? 256 : 4096;
}

std::string AttributeGuid(uint32_t n)
{
    char text[40];
    std::snprintf(text, sizeof(text), "5ad0e000-0000-4000-9000-%012x", n);
    return text;
}

// A collection of the index, 55 more u64 values and the tag set (57 attributes as configured); a
// chain from links to it. Disposition 0 sets 5 values and unions tags, disposition 1 deletes.
Json BenchSource()
{
    Json attributes = Json::array({{{"id", INDEX}, {"dataType", "0x0001"}, {"flags", 1}}});
    for (uint32_t n = 1; n < VALUES; n++) {
        attributes.push_back({{"id", AttributeGuid(n)}, {"dataType", "0x0001"}});
    }
    attributes.push_back({{"id", TAGS}, {"dataType", "0x8817"}, {"flags", "0x20"}});
    Json block = Block();
    Json &collections = block["schema"]["stores"][0]["collections"];
    collections[0]["attributes"] = attributes;
    Json fields = Json::array();
    for (uint32_t i = 0; i < std::size(VALUE_FIELDS); i++) {
        fields.push_back({{"field", VALUE_FIELDS[i]}, {"attribute", AttributeGuid(i + 1)}, {"operation", 0}});
    }
    fields.push_back({{"field", F_TAGS}, {"attribute", TAGS}, {"operation", 6}});
    const Json key = {{"collection", THINGS}, {"kind", 2}, {"value", {{"field", F_KEY}}}};
    block["dispositions"] = {{{"records", Json::array({{{"key", key}, {"type", 1}, {"fields", fields}}})}},
                             {{"records", Json::array({{{"key", key}, {"type", 16}}})}}};
    block["queries"] = {
        {{"id", 1},
         {"parameterCount", 1},
         {"chain", Json::array({{{"collection", THINGS}, {"kind", 1}, {"value", {{"index", 0}}}}})},
         {"columns", Json::array({TAGS})}},
        {{"id", 2},
         {"parameterCount", 1},
         {"chain", Json::array({{{"collection", LINKS}, {"kind", 1}, {"value", {{"index", 0}}}},
                                {{"collection", THINGS}, {"kind", 3}, {"value", {{"attribute", TARGET}}}}})},
         {"columns", Json::array({TAGS})}}};
    Json source = Source(block, Json::object(), Json::array({{{"class", "SMReceiver"}}}));
    Json eventFields = Json::array({{{"id", F_KEY}}, {{"id", F_TAGS}}});
    for (uint16_t field : VALUE_FIELDS) {
        eventFields.push_back({{"id", field}});
    }
    source["events"].push_back({{"id", "0x30000020"}, {"name", "Bench"}, {"fields", eventFields}});
    return source;
}

// The sample source's recorder: here it keeps nothing.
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
    {CLSID_RECORDER, 0, PlainFactory<IdleActor>},
};

STATUS CreateClass(ComponentContext *owner, ULONG classIndex, uint32_t interfaceId, void **object)
{
    return CreateClassInstance(g_Classes, owner, classIndex, interfaceId, object);
}

bool CanUnload()
{
    return true;
}

const BuiltInModule g_Module = {AGENT_SERVICE_NAME, g_Classes, CreateClass, CanUnload};

IEventBus *g_CurrentBus = nullptr;

STATUS CurrentBus(ComponentContext *, uint32_t interfaceId, void **object)
{
    return g_CurrentBus->QueryInterface(interfaceId, object);
}

// One bus with the model for the whole run, its settings store on a private tmpfs.
class BenchModel {
public:
    BenchModel() : m_Blob(CompileSample(BenchSource()))
    {
        if (!PrivateMounts::EnterPrivateInstallRoot() || QV_FAILED(InitializeSimpleStore())) {
            return;
        }
        InitializeCallbacks();
        CreateComponentManagerForModule(g_Module, &m_Manager, &m_Token);
        const ConfigRoot &root = m_Blob.Root();
        m_Status = m_Manager->InitializeComponents(&root, &m_Context);
        if (QV_SUCCESS(m_Status)) {
            m_Status =
                m_Manager->CreateInstanceWithLicense(m_Token, m_Context, CLSID_EventBus, IID_IEventBusPrivate,
                                                     reinterpret_cast<void **>(&m_Private));
        }
        if (QV_FAILED(m_Status)) {
            return;
        }
        void *bus = nullptr;
        m_Private->QueryInterface(IID_IEventBus, &bus);
        m_Bus = static_cast<IEventBus *>(bus);
        m_Bus->Release();
        g_CurrentBus = m_Bus;
        InstallEventBusService(CurrentBus);
        m_Status =
            m_Private->InitializeEventBus(m_Manager, m_Token, m_Context, &root.Bus, root.SingletonCount,
                                          root.Singletons.Get(), &root.Manifest, m_Blob.Blob());
        if (QV_SUCCESS(m_Status)) {
            m_Private->CommitSingletons(true);
            m_Private->MarkCurrent();
            m_Status = HostServices::CreateInstance(m_Context, CLSID_SMReceiver, IID_IActor,
                                                    reinterpret_cast<void **>(&m_Receiver));
        }
        if (QV_SUCCESS(m_Status)) {
            m_Model = SituationalModel::Find(m_Context);
            m_Tags = MakeTags();
        }
    }

    bool Ready() const { return QV_SUCCESS(m_Status) && m_Model != nullptr && m_Tags != nullptr; }
    STATUS Status() const { return m_Status; }
    IEventBus *Bus() { return m_Bus; }
    IActor *Receiver() { return m_Receiver; }
    SituationalModel *Model() { return m_Model; }
    ComponentContext *Context() { return m_Context; }

    // A completed Bench event of the key with the 5 values and the tags.
    IEvent *MakeEvent(uint64_t key)
    {
        IPopulateEvent *populate = nullptr;
        if (QV_FAILED(HostServices::CreateInstance(m_Context, CLSID_PopulateEvent, IID_IPopulateEvent,
                                                   reinterpret_cast<void **>(&populate)))) {
            return nullptr;
        }
        uint64_t values[std::size(VALUE_FIELDS)];
        for (uint64_t i = 0; i < std::size(values); i++) {
            values[i] = key * 131 + i;
        }
        auto fields = EventFields(F_KEY, &key, F_TAGS, &m_Tags, VALUE_FIELDS[0], &values[0], VALUE_FIELDS[1],
                                  &values[1], VALUE_FIELDS[2], &values[2], VALUE_FIELDS[3], &values[3],
                                  VALUE_FIELDS[4], &values[4]);
        IEvent *event = nullptr;
        STATUS status = populate->FastPopulate(E_BENCH, m_Bus, &event, fields.data());
        populate->Release();
        return QV_SUCCESS(status) ? event : nullptr;
    }

    // Hands the event to the receiver as the bus does, with the route value of a disposition.
    void Dispose(IEvent *event, uint32_t disposition)
    {
        uint8_t scratch[DISPATCH_SCRATCH_SIZE];
        DispatchContext dispatch{m_Bus, scratch};
        m_Receiver->ProcessEvent(&dispatch, event, disposition);
    }

private:
    ITagCollection *MakeTags()
    {
        ITagSet *set = nullptr;
        HostServices::CreateInstance(m_Context, CLSID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set));
        const TagValue *tags[] = {&EVENT_TAGS[0], &EVENT_TAGS[1]};
        set->PopulateByArray(tags, 2);
        ITagCollection *collection = nullptr;
        set->ProduceTagCollection(false, &collection);
        set->Release();
        return collection;
    }

    FixedUpCopy m_Blob;
    IComponentManager *m_Manager = nullptr;
    ComponentToken m_Token = nullptr;
    ComponentContext *m_Context = nullptr;
    IEventBusPrivate *m_Private = nullptr;
    IEventBus *m_Bus = nullptr;
    IActor *m_Receiver = nullptr;
    SituationalModel *m_Model = nullptr;
    ITagCollection *m_Tags = nullptr;
    STATUS m_Status = STATUS_UNSUCCESSFUL;
};

BenchModel &TheModel()
{
    static BenchModel model;
    return model;
}

// The events of every key, made once; thread t of n uses keys t, t + n, ...
std::vector<IEvent *> &Events()
{
    static std::vector<IEvent *> events = [] {
        std::vector<IEvent *> made;
        for (uint64_t key = 0; key < KeyCount(); key++) {
            made.push_back(TheModel().MakeEvent(key));
        }
        return made;
    }();
    return events;
}

bool Prepared(benchmark::State &state)
{
    if (!TheModel().Ready() || Events().back() == nullptr) {
        char message[96];
        std::snprintf(message, sizeof(message), "the model could not be built: 0x%08X (root is needed)",
                      unsigned(TheModel().Status()));
        state.SkipWithError(message);
        return false;
    }
    return true;
}

// The plain model: the same values and tags per key behind sharded locks.
struct PlainRecord {
    uint64_t Values[VALUES];
    std::set<TagValue> Tags;
};
struct PlainShard {
    std::mutex Lock;
    std::unordered_map<uint64_t, PlainRecord> Records;
};
PlainShard g_Plain[SHARDS];

void PlainDispose(uint64_t key, const uint64_t *values, bool create)
{
    PlainShard &shard = g_Plain[key % SHARDS];
    std::lock_guard<std::mutex> hold(shard.Lock);
    PlainRecord &record = create ? shard.Records[key] : shard.Records.at(key);
    for (uint32_t i = 0; i < std::size(VALUE_FIELDS); i++) {
        record.Values[i + 1] = values[i];
    }
    record.Tags.insert(std::begin(EVENT_TAGS), std::end(EVENT_TAGS));
}

uint64_t KeyOf(benchmark::State &state, uint64_t i, bool hot)
{
    return hot ? 0 : (uint64_t(state.thread_index()) + i * uint64_t(state.threads())) % KeyCount();
}

// Record dispositions: create (each thread's keys, deleted again outside the timing when all are
// made), or update of records that exist.
void BM_ModelCreate(benchmark::State &state)
{
    if (!Prepared(state)) {
        return;
    }
    const uint64_t perThread = KeyCount() / uint64_t(state.threads());
    uint64_t i = 0;
    for (auto _ : state) {
        TheModel().Dispose(Events()[KeyOf(state, i, false)], 0);
        if (++i == perThread) {
            state.PauseTiming();
            for (uint64_t k = 0; k < perThread; k++) {
                TheModel().Dispose(Events()[KeyOf(state, k, false)], 1);
            }
            i = 0;
            state.ResumeTiming();
        }
    }
    for (uint64_t k = 0; k < i; k++) {
        TheModel().Dispose(Events()[KeyOf(state, k, false)], 1);
    }
}
BENCHMARK(BM_ModelCreate)->Threads(1)->Threads(8)->UseRealTime();

void BM_PlainCreate(benchmark::State &state)
{
    const uint64_t perThread = KeyCount() / uint64_t(state.threads());
    const uint64_t values[std::size(VALUE_FIELDS)] = {1, 2, 3, 4, 5};
    uint64_t i = 0;
    for (auto _ : state) {
        PlainDispose(KeyOf(state, i, false), values, true);
        if (++i == perThread) {
            state.PauseTiming();
            for (uint64_t k = 0; k < perThread; k++) {
                const uint64_t key = KeyOf(state, k, false);
                std::lock_guard<std::mutex> hold(g_Plain[key % SHARDS].Lock);
                g_Plain[key % SHARDS].Records.erase(key);
            }
            i = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_PlainCreate)->Threads(1)->Threads(8)->UseRealTime();

void EnsureRecords()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const uint64_t values[std::size(VALUE_FIELDS)] = {};
        for (uint64_t key = 0; key < KeyCount(); key++) {
            TheModel().Dispose(Events()[key], 0);
            PlainDispose(key, values, true);
        }
    });
}

template <bool HOT> void BM_ModelUpdate(benchmark::State &state)
{
    if (!Prepared(state)) {
        return;
    }
    EnsureRecords();
    uint64_t i = 0;
    for (auto _ : state) {
        TheModel().Dispose(Events()[KeyOf(state, i++, HOT)], 0);
    }
}
BENCHMARK_TEMPLATE(BM_ModelUpdate, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ModelUpdate, true)->Threads(8)->UseRealTime();

template <bool HOT> void BM_PlainUpdate(benchmark::State &state)
{
    EnsureRecords();
    const uint64_t values[std::size(VALUE_FIELDS)] = {1, 2, 3, 4, 5};
    uint64_t i = 0;
    for (auto _ : state) {
        PlainDispose(KeyOf(state, i++, HOT), values, false);
    }
}
BENCHMARK_TEMPLATE(BM_PlainUpdate, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PlainUpdate, true)->Threads(8)->UseRealTime();

// The storage layer's share of an update: the record found by its index and the 5 values and two
// tag attributes read, under what guards the record.
void BM_StorageFindRead(benchmark::State &state)
{
    if (!Prepared(state)) {
        return;
    }
    EnsureRecords();
    SituationalModel *model = TheModel().Model();
    const uint32_t handle = model->GetCollectionHandle(Guid(THINGS));
    ICollection *things = model->GetCollection(handle);
    const RecordDefinition &record = *things->GetCollectionDefinition()->Record;
    uint32_t indexes[std::size(VALUE_FIELDS) + 2];
    for (uint32_t i = 0; i < std::size(VALUE_FIELDS); i++) {
        indexes[i] = i + 1;
    }
    FindAttributeIndex(record, TAG_BITMAP_ATTRIBUTE_ID, &indexes[std::size(VALUE_FIELDS)]);
    FindAttributeIndex(record, TAG_ARRAY_ATTRIBUTE_ID, &indexes[std::size(VALUE_FIELDS) + 1]);
    uint64_t i = 0;
    for (auto _ : state) {
        uint64_t key = KeyOf(state, i++, false);
        const RecordDescriptorEntry index{&key, sizeof(key), 0, STATUS_SUCCESS};
        RecordDescriptor *read = nullptr;
        {
            RecordGuard guard(things, handle, index);
            IRecord *found = nullptr;
            if (QV_SUCCESS(FindRecordByKey(things, &key, sizeof(key), &found))) {
                GetReadDescriptorForRecord(record, found, &read, indexes, uint32_t(std::size(indexes)));
                found->Release();
            }
        }
        FreeRecordDescriptorAndBuffers(read);
    }
    things->Release();
}
BENCHMARK(BM_StorageFindRead)->Threads(1)->UseRealTime();

// The object model's floor of a disposition: the record object that finding (or writing) gives
// and the tag set of the union.
void BM_DispositionFloor(benchmark::State &state)
{
    for (auto _ : state) {
        for (int object = 0; object < 2; object++) {
            RecordLifecycle([](FloorRecord *record) { benchmark::DoNotOptimize(record->Values); });
        }
    }
}
BENCHMARK(BM_DispositionFloor)->Threads(1)->UseRealTime();

// Queries: the tags of a thing (query 1: cached unless the keys outrun the cache) and a chain from
// a link to its thing (query 2). The caller makes the result set and a tag set of the answer.
template <uint16_t QUERY, bool CACHED> void BM_ModelQuery(benchmark::State &state)
{
    if (!Prepared(state)) {
        return;
    }
    EnsureRecords();
    static std::once_flag links;
    std::call_once(links, [] {
        SituationalModel *model = TheModel().Model();
        ICollection *collection = model->GetCollection(model->GetCollectionHandle(Guid(LINKS)));
        RecordDescriptor *descriptor = AllocateRecordDescriptor(2);
        for (uint64_t key = 0; key < KeyCount(); key++) {
            uint64_t target = key;
            descriptor->Entries[0] = {&key, sizeof(key), 0, 0};
            descriptor->Entries[1] = {&target, sizeof(target), 0, 0};
            collection->WriteRecord(descriptor, nullptr);
        }
        FreeRecordDescriptor(descriptor);
        collection->Release();
    });
    const uint16_t query = QUERY;
    uint64_t i = 0;
    for (auto _ : state) {
        // Within the cache: a key per thread; outrunning it: every key in turn.
        uint64_t key = CACHED ? uint64_t(state.thread_index()) : KeyOf(state, i++, false);
        const QueryValue value{&key, sizeof(key)};
        IResultSet *result = nullptr;
        HostServices::CreateInstance(TheModel().Context(), CLSID_ResultSet, IID_IResultSet,
                                     reinterpret_cast<void **>(&result));
        TheModel().Model()->Query(&query, 1, &value, 0, result);
        ResultSetCell cell{};
        ITagSet *set = nullptr;
        if (QV_SUCCESS(result->SetCurrentRow(0)) && QV_SUCCESS(result->GetAttributeByColumn(0, &cell)) &&
            QV_SUCCESS(HostServices::CreateInstance(TheModel().Context(), CLSID_TagSet, IID_ITagSet,
                                                    reinterpret_cast<void **>(&set)))) {
            set->PopulateByCollection(TagCollectionOfCell(cell), true);
            bool empty = true;
            set->IsEmpty(&empty);
            benchmark::DoNotOptimize(empty);
            set->Release();
        }
        result->Release();
    }
}
BENCHMARK_TEMPLATE(BM_ModelQuery, 1, true)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ModelQuery, 1, false)->Threads(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ModelQuery, 2, false)->Threads(1)->UseRealTime();

// The plain model's query: one look-up (two for the chain) copying the tags out.
template <int LOOKUPS> void BM_PlainQuery(benchmark::State &state)
{
    EnsureRecords();
    uint64_t i = 0;
    for (auto _ : state) {
        uint64_t key = KeyOf(state, i++, false);
        std::vector<TagValue> tags;
        for (int lookup = 0; lookup < LOOKUPS; lookup++) {
            PlainShard &shard = g_Plain[key % SHARDS];
            std::lock_guard<std::mutex> hold(shard.Lock);
            const PlainRecord &record = shard.Records.at(key);
            if (lookup + 1 == LOOKUPS) {
                tags.assign(record.Tags.begin(), record.Tags.end());
            } else {
                // A link leads to the thing of its own key.
                benchmark::DoNotOptimize(record.Values[0]);
            }
        }
        benchmark::DoNotOptimize(tags.data());
    }
}
BENCHMARK_TEMPLATE(BM_PlainQuery, 1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PlainQuery, 2)->Threads(1)->UseRealTime();

// The object model's floor of a cached query: the result set and the tag set.
void BM_QueryFloor(benchmark::State &state)
{
    for (auto _ : state) {
        for (int object = 0; object < 2; object++) {
            RecordLifecycle([](FloorRecord *record) { benchmark::DoNotOptimize(record->Values); });
        }
    }
}
BENCHMARK(BM_QueryFloor)->Threads(1)->Threads(8)->UseRealTime();

void PrintTime(const RatioReporter &reporter, const char *what, const std::string &name,
               double goalMicroseconds)
{
    reporter.PrintLine("time  %-44s %8.2f us  (goal under %.1f us)\n", what, reporter.RealTime(name) / 1000.0,
                       goalMicroseconds);
}

} // namespace

int main(int argc, char **argv)
{
    // The private /opt/Veldmark is made before any thread starts.
    TheModel();
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        const std::string t1 = "/real_time/threads:1";
        const std::string t8 = "/real_time/threads:8";
        reporter.PrintRatio("create, 1 thread (goal 30)", "BM_ModelCreate" + t1, "BM_PlainCreate" + t1);
        reporter.PrintRatio("create, 8 threads (goal 30)", "BM_ModelCreate" + t8, "BM_PlainCreate" + t8);
        reporter.PrintRatio("update, 1 thread (goal 30)", "BM_ModelUpdate<false>" + t1,
                            "BM_PlainUpdate<false>" + t1);
        reporter.PrintRatio("update, 8 threads (goal 30)", "BM_ModelUpdate<false>" + t8,
                            "BM_PlainUpdate<false>" + t8);
        reporter.PrintRatio("update, 8 threads, hot key (goal 30)", "BM_ModelUpdate<true>" + t8,
                            "BM_PlainUpdate<true>" + t8);
        // A collection outside the storage's predefined list has one partition lock, so writers on
        // 8 threads take turns: the model cannot do better than its 1-thread time per update.
        for (const char *hot : {"false", "true"}) {
            const std::string plain = std::string("BM_PlainUpdate<") + hot + ">" + t8;
            const double reference = reporter.RealTime(plain);
            reporter.PrintLine(
                "floor update, 8 threads%s: one partition lock, 1-thread update / plain %6.2f\n",
                hot[0] == 't' ? ", hot key" : "",
                reference > 0 ? reporter.RealTime("BM_ModelUpdate<false>" + t1) / reference : 0.0);
        }
        reporter.PrintRatio("update: storage find+read / plain", "BM_StorageFindRead" + t1,
                            "BM_PlainUpdate<false>" + t1);
        reporter.PrintRatio("update: object-model floor / plain", "BM_DispositionFloor" + t1,
                            "BM_PlainUpdate<false>" + t1);
        PrintTime(reporter, "create, 1 thread", "BM_ModelCreate" + t1, 10);
        PrintTime(reporter, "update, 1 thread", "BM_ModelUpdate<false>" + t1, 10);
        PrintTime(reporter, "update, 8 threads, hot key", "BM_ModelUpdate<true>" + t8, 25);
        reporter.PrintRatio("cached tags query / its floor (goal 2.5)", "BM_ModelQuery<1, true>" + t1,
                            "BM_QueryFloor" + t1);
        reporter.PrintRatio("cached tags query, 8 threads / its floor", "BM_ModelQuery<1, true>" + t8,
                            "BM_QueryFloor" + t8);
        reporter.PrintRatio("cached tags query / plain copy", "BM_ModelQuery<1, true>" + t1,
                            "BM_PlainQuery<1>" + t1);
        PrintTime(reporter, "cached tags query, 1 thread", "BM_ModelQuery<1, true>" + t1, 0.5);
        PrintTime(reporter, "cached tags query, 8 threads", "BM_ModelQuery<1, true>" + t8, 2);
        reporter.PrintRatio("tags query missing the cache (goal 20)", "BM_ModelQuery<1, false>" + t1,
                            "BM_PlainQuery<1>" + t1);
        reporter.PrintRatio("two-item chain (goal 20)", "BM_ModelQuery<2, false>" + t1,
                            "BM_PlainQuery<2>" + t1);
    });
    return 0;
}
