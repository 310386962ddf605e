/*
 * Supplies what the configuration manager's tests run on: a class table with test components, JSON
 * sources, compiled blobs and ready-made events. A source passes through CompileSample into pool
 * memory and is fixed up there by MakeBlob; ReadTestConfig hands such blobs out in the order given
 * to SetEmbeddedSources, which has to be called first. Components created from those
 * configurations report into g_Manager, where the tests read copies of the logs. One mutex guards
 * these logs and another guards the queue of sources.
 */
#include "ManagerTestModule.h"

#include <cstring>

#include "ChannelProcessor.h"
#include "ComponentContracts.h"
#include "ComponentFactory.h"
#include "ConfigValidate.h"
#include "ConfigurationManager.h"
#include "Event.h"
#include "EventBus.h"
#include "HostServices.h"
#include "PopulateEvent.h"
#include "ServiceName.h"

// The meeting point of the tests and the components, which are created by factories and so can't
// be handed a pointer to it. The two vectors need Lock; FailActivate and Shared are atomics and
// are used without it.
ManagerRecorder g_Manager;

// Leaves Shared as it is, because that pointer follows the lifetime of the component and is set
// and cleared by its constructor and destructor.
void ManagerRecorder::Reset()
{
    std::lock_guard<std::mutex> hold(Lock);
    Deliveries.clear();
    SharedCalls.clear();
    FailActivate = false;
}

// Returns a copy made under the lock, so a test can walk through it while recorders go on
// appending.
std::vector<MtDelivery> ManagerRecorder::Snapshot()
{
    std::lock_guard<std::mutex> hold(Lock);
    return Deliveries;
}

std::vector<std::string> ManagerRecorder::Calls()
{
    std::lock_guard<std::mutex> hold(Lock);
    return SharedCalls;
}

namespace {
// Copies bytes rather than casting, since a packed block may lie at an unaligned address. A block
// shorter than four bytes fills the first bytes and leaves the others zero: on a little-endian
// machine the two bytes 34 12 give 0x1234. An empty block gives 0.
uint32_t BlockValue(const void *config, size_t size)
{
    uint32_t value = 0;
    std::memcpy(&value, config, size < sizeof(value) ? size : sizeof(value));
    return value;
}

// Registered below under the event bus's class id, so configurations get this bus without naming a
// special class. FailActivate is read at each activation, which lets a test have one configuration
// succeed and the next one fail. In the failing case the base activation isn't run at all.
class FlakyBus : public EventBus {
public:
    explicit FlakyBus(ComponentContext *owner) : ObjectBase(owner), EventBus(owner) {}
    STATUS Activate() override
    {
        return g_Manager.FailActivate ? STATUS_QV_INVALID_CONTENT : EventBus::Activate();
    }
};

// Answers 1 for every event. The routes in this document give the filter a pass branch and no fail
// branch.
class PassAll : public Implements<IFilter> {
public:
    explicit PassAll(ComponentContext *owner) : ObjectBase(owner) {}
    uint8_t Evaluate(DispatchContext *, IEvent *) override { return 1; }
};

// Stamps each delivery with the value from its own configuration block, so a test can tell which
// configuration's recorder got the event. Until SetConfiguration runs the stamp is 0.
class Recorder : public Implements<IActor, IConfigurable> {
public:
    explicit Recorder(ComponentContext *owner) : ObjectBase(owner), m_Context(owner) {}
    STATUS SetConfiguration(const void *config, size_t size) override
    {
        m_Generation = BlockValue(config, size);
        return STATUS_SUCCESS;
    }
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG) override
    {
        // The initializers follow the field order of MtDelivery. Sequence, BusReachable and
        // Location start as 0, false and empty, and stay so when the event lacks the field or the
        // lookup fails.
        MtDelivery delivery{m_Generation, event->GetEventId(), 0, false, {}};
        if (const void *sequence = event->GetFieldPointer(2)) {
            std::memcpy(&delivery.Sequence, sequence, sizeof(delivery.Sequence));
        }
        // Length counts bytes, not characters, hence the division: a Length of 10 with two-byte
        // characters gives 5. The text is copied into the delivery, which outlives the event.
        if (const auto *location = static_cast<PCUNICODE_STRING>(event->GetFieldPointer(15))) {
            delivery.Location.assign(location->Buffer, location->Length / sizeof(WCHAR));
        }
        // Asks for the bus through the recorder's own context and compares it with the bus now
        // dispatching, so the flag is true only if both are the same object. Release gives back
        // the reference that the successful lookup returned.
        IEventBus *found = nullptr;
        if (QV_SUCCESS(HostServices::GetEventBusByContext(m_Context, IID_IEventBus,
                                                          reinterpret_cast<void **>(&found)))) {
            delivery.BusReachable = found == dispatch->Bus;
            found->Release();
        }
        // Taken only for the append, after the calls to the event and the host, so no outside code
        // runs while the lock is held.
        std::lock_guard<std::mutex> hold(g_Manager.Lock);
        g_Manager.Deliveries.push_back(delivery);
        return STATUS_SUCCESS;
    }

private:
    ComponentContext *m_Context;
    uint32_t m_Generation = 0;
};

// Keeps the committed block and reads it again whenever asked, as a component that configures
// itself from the blob does.
class Shared : public Implements<ISingleton, IConfigurable2, ISharedPeek> {
public:
    // Publishes the instance so that tests can reach Peek and Owner; the destructor sets the
    // pointer back to null.
    explicit Shared(ComponentContext *owner) : ObjectBase(owner) { g_Manager.Shared = this; }
    ~Shared() override { g_Manager.Shared = nullptr; }
    STATUS SetOwner(ComponentContext *context) override
    {
        m_Owner = context;
        Record("owner");
        return STATUS_SUCCESS;
    }
    // Reads the block's memory at the time of the call instead of a value saved at commit, so it
    // shows whether the committed block is still there and unchanged. Before the first commit it
    // returns 0.
    uint32_t Peek() override { return m_Block != nullptr ? BlockValue(m_Block, sizeof(uint32_t)) : 0; }
    ComponentContext *Owner() override { return m_Owner; }
    STATUS PrepareSetConfiguration(const void *config, size_t size, ComponentContext *, IEventBus *) override
    {
        Record("prepare " + std::to_string(BlockValue(config, size)));
        // A block value of 0xBAD is the switch for a refused prepare: ManagerSource(1, 0xBAD)
        // makes a source that this component rejects. The call is logged before the refusal, as
        // "prepare 2989".
        return BlockValue(config, size) == 0xBAD ? STATUS_QV_INVALID_CONTENT : STATUS_SUCCESS;
    }
    STATUS SetConfiguration(const void *config, size_t, ComponentContext *) override
    {
        m_Block = config; // blocks are packed: read through BlockValue
        Record("commit " + std::to_string(BlockValue(config, sizeof(uint32_t))));
        return STATUS_SUCCESS;
    }
    // Has nothing to undo, as prepare stores nothing. m_Block still points to the last committed
    // block, and Peek keeps answering from it.
    STATUS AbortSetConfiguration() override
    {
        Record("abort");
        return STATUS_SUCCESS;
    }

private:
    // Logs of all calls share one list, so a test can check their order. The mutex isn't
    // recursive: a caller must not already hold it.
    void Record(const std::string &call)
    {
        std::lock_guard<std::mutex> hold(g_Manager.Lock);
        g_Manager.SharedCalls.push_back(call);
    }
    // Borrowed from the caller of SetConfiguration, never freed here. The memory has to stay valid
    // until the next commit or the last Peek.
    const void *m_Block = nullptr;
    ComponentContext *m_Owner = nullptr;
};

// The test class ids here must equal the ids under "classes" in ManagerSource, for example
// 0x04000B01 for the recorder. The channel processor and PopulateEvent are listed too, though only
// ChannelSource names them.
const ClassTableRow g_ManagerTestClasses[] = {
    {CLSID_EventBus, 0, PlainFactory<FlakyBus>},
    {CLSID_ConfigurationManager, 0, ConfigurationManagerFactory},
    {CLSID_MT_RECORDER, 0, PlainFactory<Recorder>},
    {CLSID_MT_SHARED, 0, SingletonFactory<Shared>},
    {CLSID_MT_PASS, 0, PlainFactory<PassAll>},
    {CLSID_ChannelProcessor, 0, SingletonFactory<ChannelProcessor>},
    {CLSID_PopulateEvent, 0, PopulateEventFactory},
};

STATUS CreateManagerTestClass(ComponentContext *owner, ULONG classIndex, uint32_t interfaceId, void **object)
{
    return CreateClassInstance(g_ManagerTestClasses, owner, classIndex, interfaceId, object);
}

bool CanUnload()
{
    return true;
}

// Guards both the list and the position in it, which must change together.
std::mutex g_SourcesLock;
std::vector<Json> g_Sources;
size_t g_NextSource = 0;
} // namespace

const BuiltInModule g_ManagerTestModule = {AGENT_SERVICE_NAME, g_ManagerTestClasses, CreateManagerTestClass,
                                           CanUnload};

Json ManagerSource(uint32_t generation, uint32_t sharedValue)
{
    // Event and field ids in this text have to agree with the constants in the header and with the
    // event makers below: ModeSwitch is EVENT_MT_MODE_SWITCH, and its fields 311 and 312 are the
    // ones MakeModeSwitch fills.
    Json source = Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 7, "platformId": 8},
  "classes": {"EventBus": "0x000003EC", "ConfigurationManager": "0x000003EB", "Recorder": "0x04000B01",
              "Shared": "0x00000B02", "Pass": "0x02000B03"},
  "modules": [{"name": "tavrin-sensor", "kind": 1,
               "classes": ["EventBus", "ConfigurationManager", "Recorder", "Shared", "Pass"]}],
  "channels": [{"channel": 12}],
  "singletons": [{"class": "Shared"}],
  "filters": [{"name": "pass", "class": "Pass"}],
  "receivers": [{"name": "rec", "class": "Recorder"}, {"name": "manager", "class": "ConfigurationManager"}],
  "fields": [{"id": 1, "name": "TimeStamp", "type": "0x0001"},
             {"id": 2, "name": "Sequence", "type": "0x0001"},
             {"id": 15, "name": "TargetFileName", "type": "0xA006"},
             {"id": 49, "name": "ConfigurationVersion", "type": "0x0008"},
             {"id": 127, "type": "0x0008"}, {"id": 128, "type": "0x0008"}, {"id": 129, "type": "0x0008"},
             {"id": 311, "name": "ConfigLocation", "type": "0x000B"},
             {"id": 312, "name": "ConfigIndex", "type": "0x000B"},
             {"id": 352, "name": "ChannelNumber", "type": "0x0008"},
             {"id": 353, "name": "ChannelVersion", "type": "0x0008"}],
  "events": [{"id": "0x30000001", "name": "Ping", "fields": [{"id": 2}]},
             {"id": "0x308000AA", "name": "ConfigurationLoaded",
              "fields": [{"id": 1}, {"id": 49}, {"id": 15}, {"id": 127}, {"id": 128}, {"id": 129}]},
             {"id": "0x3080038D", "name": "UserModeConfigurationLoaded",
              "fields": [{"id": 1}, {"id": 49}, {"id": 15}, {"id": 127}, {"id": 128}, {"id": 129}]},
             {"id": "0x30800126", "name": "BusInitialization"},
             {"id": "0x3080018B", "name": "ModeSwitch", "fields": [{"id": 311}, {"id": 312}]},
             {"id": "0x308001D1", "name": "ChannelVersionReport", "fields": [{"id": 352}, {"id": 353}]}],
  "routes": {"Ping": [{"filter": "pass", "pass": [{"sync": "rec"}]}],
             "BusInitialization": [{"filter": "pass", "pass": [{"sync": "rec"}]}],
             "ConfigurationLoaded": [{"filter": "pass", "pass": [{"sync": "rec"}]}],
             "UserModeConfigurationLoaded": [{"filter": "pass", "pass": [{"sync": "rec"}]}],
             "ModeSwitch": [{"filter": "pass", "pass": [{"sync": "manager"}]}],
             "ChannelVersionReport": [{"filter": "pass", "pass": [{"sync": "manager"}]}]}
})json");
    // Patched in by position, so "rec" must stay the first receiver and "Shared" the first
    // singleton. ManagerSource(2, 7) gives the recorder block value 2 and the shared component 7.
    source["receivers"][0]["blockData"] = Json{{"u32", generation}};
    source["singletons"][0]["blockData"] = Json{{"u32", sharedValue}};
    return source;
}

IEvent *MakePing(IEventBus *bus, uint32_t sequence)
{
    // Field 2 is passed as four bytes, the width that Recorder::ProcessEvent copies into Sequence.
    auto *event = new Event(nullptr, EVENT_MT_PING);
    static_cast<IEnhanceEvent *>(event)->EnhanceFieldDataRaw(bus, 2, &sequence, sizeof(sequence));
    return event;
}

namespace {
// An event of the type with the fields given a value (a negative value leaves a field unset), each
// of the width its type has.
template <typename Value>
IEvent *MakeWithFields(IEventBus *bus, uint32_t eventId,
                       std::initializer_list<std::pair<uint32_t, int64_t>> fields)
{
    auto *event = new Event(nullptr, eventId);
    for (const auto &[field, value] : fields) {
        // The 64-bit parameter leaves room for a negative "unset" mark beside the full range of a
        // uint32_t, and zero counts as a value. MakeModeSwitch(bus, 3, -1) sets field 311 to a
        // two-byte 3 and never touches field 312.
        if (value >= 0) {
            const auto stored = Value(value);
            static_cast<IEnhanceEvent *>(event)->EnhanceFieldDataRaw(bus, field, &stored, sizeof(stored));
        }
    }
    return event;
}
} // namespace

IEvent *MakeModeSwitch(IEventBus *bus, int64_t location, int64_t index)
{
    return MakeWithFields<uint16_t>(bus, EVENT_MT_MODE_SWITCH, {{311, location}, {312, index}});
}

IEvent *MakeChannelVersionReport(IEventBus *bus, int64_t channel, int64_t version)
{
    return MakeWithFields<uint32_t>(bus, EVENT_MT_CHANNEL_VERSION_REPORT, {{352, channel}, {353, version}});
}

// Needs its own pool copy because the fix-up rewrites pointers in place. The caller owns the
// result and frees it with the same tag; null means that either the allocation or the validation
// failed.
void *MakeBlob(const Json &source)
{
    std::vector<uint8_t> stored = CompileSample(source);
    void *blob = AllocatePool(PagedPool, stored.size(), CONFIG_BLOB_POOL_TAG);
    if (blob == nullptr) {
        return nullptr;
    }
    std::memcpy(blob, stored.data(), stored.size());
    if (QV_FAILED(ValidateAndFixUpConfig(blob, stored.size()))) {
        FreePool(blob, CONFIG_BLOB_POOL_TAG);
        return nullptr;
    }
    return blob;
}

void SetEmbeddedSources(const std::vector<Json> &sources)
{
    std::lock_guard<std::mutex> hold(g_SourcesLock);
    g_Sources = sources;
    g_NextSource = 0;
}

// Ignores the requested index: the order of calls alone decides which source is used.
STATUS ReadTestConfig(uint32_t, void **blob)
{
    // Copied out under the lock and compiled after it is released, so the slow part doesn't block
    // SetEmbeddedSources.
    Json source;
    {
        std::lock_guard<std::mutex> hold(g_SourcesLock);
        if (g_Sources.empty()) {
            *blob = nullptr;
            return STATUS_QV_INVALID_CONTENT;
        }
        // With two sources, successive calls use entries 0, 1, 1, 1 and so on. The empty list was
        // turned away above, so size() - 1 can't wrap.
        source = g_Sources[g_NextSource < g_Sources.size() ? g_NextSource : g_Sources.size() - 1];
        g_NextSource++;
    }
    *blob = MakeBlob(source);
    return *blob != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

Json ChannelSource(const std::vector<std::pair<uint32_t, uint32_t>> &channels)
{
    Json source = ManagerSource(1, 0);
    source["classes"]["ChannelProcessor"] = "0x0000040E";
    source["classes"]["PopulateEvent"] = "0x000003F9";
    source["modules"][0]["classes"].push_back("ChannelProcessor");
    source["modules"][0]["classes"].push_back("PopulateEvent");
    // Drops channel 12 of the base source, so the caller's list is the whole set and an empty list
    // means no channels. A pair {12, 3} becomes channel 12 with minimumVersion 3.
    source["channels"] = Json::array();
    for (const auto &[channel, minimum] : channels) {
        source["channels"].push_back(Json{{"channel", channel}, {"minimumVersion", minimum}});
    }
    // The manifest must declare field 354 before the version report can list it, which the loop
    // below arranges. MakeChannelVersionReport leaves this field unset.
    source["fields"].push_back(Json{{"id", 354}, {"type", "0x0008"}});
    for (Json &event : source["events"]) {
        if (event["id"] == "0x308001D1") {
            event["fields"].push_back(Json{{"id", 354}});
        }
    }
    // Replaces the whole route, so the report now goes to the recorder and no longer to the
    // configuration manager.
    source["routes"]["ChannelVersionReport"] =
        Json::parse(R"([{"filter": "pass", "pass": [{"sync": "rec"}]}])");
    return source;
}
