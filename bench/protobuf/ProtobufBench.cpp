// Protobuf encoding of events against libprotobuf's generated code for the same message, in the
// same run: a 30-field event (8 texts, 12 varints, 9 fixed values, a collection of 4 tags) encoded
// as the cloud link encodes it (the size, then the message) from the agent's event record, against
// the generated class's SerializeToArray; and decoded as the cloud link decodes a cloud event (a
// new event record, a tag set, the texts to UTF-16) against the generated class's ParseFromArray
// into a reused message. The goals: encode within 2 times, decode within 3 times; the build of
// release 8103 (protobuf_bench_8103) within 1.5 times the current build's ratios. Beside them the
// floors of the object model: each field read through the event's and the bus's interfaces and the
// texts converted from the records' UTF-16 (encode); the three objects a decode makes (the record,
// the tag set and the collection it hands out, RecordFloor.h) and the texts converted (decode);
// and the same record made straight from the values with the texts converted (decode with the
// record's stores).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "ComponentFactory.h"
#include "Event30.pb.h"
#include "EventBus.h"
#include "HostServices.h"
#include "ITagSet.h"
#include "PopulateEvent.h"
#include "ProtobufEventDeserializer.h"
#include "ProtobufEventSerializer.h"
#include "QvCallbacks.h"
#include "RealBus.h"
#include "RecordFloor.h"
#include "ReleaseColumn.h"
#include "Rtl.h"
#include "TagSet.h"

namespace {

constexpr uint32_t EVENT_ID = 0x30000030;
constexpr uint32_t FIRST_FIELD = 101;
constexpr int TEXTS = 8, WIDE = 8, NARROW = 4, FIXED = 5, SMALL = 4;
constexpr uint32_t TAGS_NUMBER = 30;

const ClassTableRow CLASSES[] = {
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_PopulateEvent, 0, PopulateEventFactory},
    {CLSID_TagSet, 0, TagSetFactory},
    {CLSID_TEST_PASS_FILTER, 0, PlainFactory<PassFilter>},
    {CLSID_TEST_RECEIVER, 0, PlainFactory<TestReceiver>},
};

// Field kinds in protobuf-number order: FieldType and wire type.
struct Kind {
    int Count;
    const char *Type;
    int Wire;
};
constexpr Kind KINDS[] = {{TEXTS, "0xA006", 2}, {WIDE, "0x0002", 0},  {NARROW, "0x0003", 0},
                          {FIXED, "0x0001", 1}, {SMALL, "0x0003", 5}, {1, "0x8817", 1}};

Json Source()
{
    Json fields = Json::array(), entries = Json::array();
    uint32_t number = 1;
    for (const Kind &kind : KINDS) {
        for (int i = 0; i < kind.Count; i++, number++) {
            const uint32_t id = FIRST_FIELD + number - 1;
            fields.push_back(
                {{"id", id}, {"name", "F" + std::to_string(id)}, {"type", kind.Type}, {"wire", kind.Wire}});
            entries.push_back({{"id", id}, {"number", number}});
        }
    }
    Json source = Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {"EventBus": "0x000003EC", "PopulateEvent": "0x000003F9", "TagSet": "0x0000040D",
              "Pass": "0x02000B02", "Receiver": "0x04000B01"},
  "modules": [{"name": "tavrin-sensor", "kind": 1, "classes": ["EventBus", "PopulateEvent", "TagSet", "Pass",
                                                               "Receiver"]}],
  "receivers": [{"name": "receiver", "class": "Receiver"}],
  "filters": [{"name": "pass", "class": "Pass"}],
  "routes": {"Event30": [{"filter": "pass", "pass": [{"sync": "receiver"}]}]}
})json");
    source["fields"] = fields;
    source["events"] = Json::array({{{"id", "0x30000030"}, {"name", "Event30"}, {"fields", entries}}});
    return source;
}

// The values, the same in both forms.
const char *const TEXT_VALUES[TEXTS] = {"/usr/lib/systemd/systemd-journald",
                                        "journald",
                                        "/",
                                        "root",
                                        "--system --deserialize 21",
                                        "pts/0",
                                        "x86_64",
                                        "C:\\Program Files\\Something Longer\\tool.exe"};
// In the order a tag set hands them out.
const uint64_t TAG_VALUES[] = {3, 77, 0x0002000000000010ull, 0x0001000200000003ull};

uint64_t Wide(int i)
{
    return i % 2 == 0 ? uint64_t(i + 1) : 0x0123456789ABCDEFull >> i;
}

// The agent's side for the run: the bus, and one event record filled with the values.
class Agent {
public:
    Agent()
    {
        for (int i = 0; i < TEXTS; i++) {
            m_Texts[i].assign(TEXT_VALUES[i],
                              TEXT_VALUES[i] + std::char_traits<char>::length(TEXT_VALUES[i]));
        }
        InitializeCallbacks();
        m_Status = m_Real.Start(TestModule<CLASSES>());
        if (QV_SUCCESS(m_Status)) {
            m_Status = m_Real.Build(Source());
        }
        if (QV_SUCCESS(m_Status)) {
            m_Status = MakeEvent(&m_Event);
        }
    }
    bool Ready() const { return QV_SUCCESS(m_Status); }
    IEventBus *Bus() const { return m_Real.Bus(); }
    IEvent *Event() const { return m_Event; }

    // A new record of the event: a tag set and its collection, the record with every value set.
    STATUS MakeEvent(IEvent **event)
    {
        ITagSet *set = nullptr;
        STATUS status = HostServices::CreateInstance(m_Real.Context(), CLSID_TagSet, IID_ITagSet,
                                                     reinterpret_cast<void **>(&set));
        if (QV_FAILED(status)) {
            return status;
        }
        const TagValue *tags[4] = {&TAG_VALUES[0], &TAG_VALUES[1], &TAG_VALUES[2], &TAG_VALUES[3]};
        ITagCollection *collection = nullptr;
        status = set->PopulateByArray(tags, 4);
        if (QV_SUCCESS(status)) {
            status = set->ProduceTagCollection(false, &collection);
        }
        set->Release();
        IPopulateEvent *populate = nullptr;
        if (QV_SUCCESS(status)) {
            status = HostServices::CreateInstance(m_Real.Context(), CLSID_PopulateEvent, IID_IPopulateEvent,
                                                  reinterpret_cast<void **>(&populate));
        }
        if (QV_SUCCESS(status)) {
            status = populate->SetEventType(EVENT_ID, Bus());
        }
        uint32_t id = FIRST_FIELD;
        for (int i = 0; i < TEXTS && QV_SUCCESS(status); i++) {
            UNICODE_STRING text = {USHORT(m_Texts[i].size() * 2), USHORT(m_Texts[i].size() * 2),
                                   m_Texts[i].data()};
            status = populate->SetFieldData(id++, &text);
        }
        for (int i = 0; i < WIDE + NARROW + FIXED + SMALL && QV_SUCCESS(status); i++) {
            const uint64_t value = Wide(i);
            status = populate->SetFieldData(id++, &value);
        }
        if (QV_SUCCESS(status)) {
            status = populate->SetFieldData(id, &collection);
        }
        if (QV_SUCCESS(status)) {
            status = populate->EventCompleted(event);
        }
        if (populate != nullptr) {
            populate->Release();
        }
        if (collection != nullptr) {
            collection->Release();
        }
        return status;
    }

private:
    RealBus m_Real;
    STATUS m_Status = STATUS_UNSUCCESSFUL;
    std::u16string m_Texts[TEXTS];
    IEvent *m_Event = nullptr;
};

Agent &TheAgent()
{
    static Agent *agent = new Agent();
    return *agent;
}

// The generated message with the same values.
tavrin::bench::Event30 Generated()
{
    tavrin::bench::Event30 message;
    const auto *descriptor = message.GetDescriptor();
    const auto *reflection = message.GetReflection();
    for (int i = 0; i < TEXTS; i++) {
        reflection->SetString(&message, descriptor->field(i), TEXT_VALUES[i]);
    }
    int index = TEXTS;
    for (int i = 0; i < WIDE + NARROW + FIXED + SMALL; i++, index++) {
        const auto *field = descriptor->field(index);
        if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_UINT64) {
            reflection->SetUInt64(&message, field, Wide(i));
        } else {
            reflection->SetUInt32(&message, field, uint32_t(Wide(i)));
        }
    }
    for (uint64_t tag : TAG_VALUES) {
        message.add_tags(tag);
    }
    return message;
}

// The bytes as the agent encodes them.
std::vector<uint8_t> AgentBytes()
{
    Agent &agent = TheAgent();
    uint32_t size = 0;
    EventSerialize(agent.Bus(), agent.Event(), nullptr, 0, 0, nullptr, false, &size);
    std::vector<uint8_t> bytes(size);
    EventSerialize(agent.Bus(), agent.Event(), bytes.data(), size, 0, nullptr, false, &size);
    bytes.resize(size);
    return bytes;
}

void BM_AgentEncode(benchmark::State &state)
{
    Agent &agent = TheAgent();
    if (!agent.Ready()) {
        state.SkipWithError("the event could not be made");
        return;
    }
    std::vector<uint8_t> buffer(4096);
    for (auto _ : state) {
        uint32_t size = 0;
        EventSerialize(agent.Bus(), agent.Event(), nullptr, 0, 0, nullptr, false, &size);
        if (QV_FAILED(
                EventSerialize(agent.Bus(), agent.Event(), buffer.data(), size, 0, nullptr, false, &size))) {
            state.SkipWithError("the encoding failed");
            return;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_AgentEncode);

void BM_LibprotobufEncode(benchmark::State &state)
{
    const tavrin::bench::Event30 message = Generated();
    std::vector<uint8_t> buffer(4096);
    for (auto _ : state) {
        if (!message.SerializeToArray(buffer.data(), int(buffer.size()))) {
            state.SkipWithError("the encoding failed");
            return;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_LibprotobufEncode);

void BM_AgentDecode(benchmark::State &state)
{
    Agent &agent = TheAgent();
    const std::vector<uint8_t> bytes = agent.Ready() ? AgentBytes() : std::vector<uint8_t>();
    if (bytes.empty()) {
        state.SkipWithError("the event could not be made");
        return;
    }
    for (auto _ : state) {
        IEvent *event = nullptr;
        if (QV_FAILED(EventDeserialize(agent.Bus(), EVENT_ID, bytes.data(), bytes.size(), &event))) {
            state.SkipWithError("the decoding failed");
            return;
        }
        event->Release();
    }
}
BENCHMARK(BM_AgentDecode);

void BM_LibprotobufDecode(benchmark::State &state)
{
    const std::string bytes = Generated().SerializeAsString();
    tavrin::bench::Event30 message;
    for (auto _ : state) {
        if (!message.ParseFromArray(bytes.data(), int(bytes.size()))) {
            state.SkipWithError("the decoding failed");
            return;
        }
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_LibprotobufDecode);

// The floors: what any encoder or decoder of events kept in the agent's object model does at the
// least. A field read through the event's interface (a record that only indexes an array) with
// its FIELD_DATA from the bus, for each of the 30 fields, and the texts converted from UTF-16 (as
// records keep them) to UTF-8 into the buffer.
class ArrayEvent : public Implements<IEvent> {
public:
    ArrayEvent() : ObjectBase(nullptr)
    {
        for (int i = 0; i < TEXTS; i++) {
            m_Texts[i].assign(TEXT_VALUES[i],
                              TEXT_VALUES[i] + std::char_traits<char>::length(TEXT_VALUES[i]));
            m_Strings[i] = {USHORT(m_Texts[i].size() * 2), USHORT(m_Texts[i].size() * 2), m_Texts[i].data()};
        }
        for (int i = 0; i < WIDE + NARROW + FIXED + SMALL + 1; i++) {
            m_Scalars[i] = Wide(i);
        }
    }
    uint32_t GetEventId() override { return EVENT_ID; }
    const void *GetFieldPointer(uint32_t fieldId) override
    {
        const uint32_t index = fieldId - FIRST_FIELD;
        return index < uint32_t(TEXTS) ? static_cast<const void *>(&m_Strings[index])
                                       : &m_Scalars[index - TEXTS];
    }
    STATUS Marshal() override { return STATUS_SUCCESS; }
    bool IsPopulated() override { return true; }

private:
    std::u16string m_Texts[TEXTS];
    UNICODE_STRING m_Strings[TEXTS];
    uint64_t m_Scalars[WIDE + NARROW + FIXED + SMALL + 1];
};

void BM_EncodeFloor(benchmark::State &state)
{
    Agent &agent = TheAgent();
    if (!agent.Ready()) {
        state.SkipWithError("the bus could not be built");
        return;
    }
    IEventBus *bus = agent.Bus();
    IEvent *event = new ArrayEvent();
    std::vector<char> buffer(4096);
    for (auto _ : state) {
        char *at = buffer.data();
        for (uint32_t id = FIRST_FIELD; id < FIRST_FIELD + 30; id++) {
            const FIELD_DATA *data = bus->GetFieldData(id);
            const void *value = event->GetFieldPointer(id);
            if (id < FIRST_FIELD + TEXTS) {
                const auto *text = static_cast<const UNICODE_STRING *>(value);
                ULONG written = 0;
                RtlUnicodeToUTF8N(at, 256, &written, text->Buffer, text->Length);
                at += written;
            } else {
                std::memcpy(at, value, 8);
                at += data->WireType == WIRE_FIXED32 ? 4 : 8;
            }
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    event->Release();
}
BENCHMARK(BM_EncodeFloor);

// The decode's three objects (the record, the tag set and its collection), each through the object
// model's least work, and the texts converted from UTF-8 to UTF-16.
void BM_DecodeFloor(benchmark::State &state)
{
    WCHAR text[256];
    for (auto _ : state) {
        bool made = true;
        for (int i = 0; i < 3; i++) {
            made = made &&
                   RecordLifecycle([](FloorRecord *record) { benchmark::DoNotOptimize(record->Values); });
        }
        for (const char *utf8 : TEXT_VALUES) {
            ULONG written = 0;
            RtlUTF8ToUnicodeN(text, sizeof(text), &written, utf8,
                              ULONG(std::char_traits<char>::length(utf8)));
            benchmark::DoNotOptimize(text);
        }
        if (!made) {
            state.SkipWithError("the pool refused a record");
            return;
        }
    }
}
BENCHMARK(BM_DecodeFloor);

// The decode's floor with the record's own work: the texts converted and the same record made
// straight from the values (its tag set, its collection, the 30 stores and the completion), so
// what lies above it is the reading of the wire.
void BM_DecodeRecordFloor(benchmark::State &state)
{
    Agent &agent = TheAgent();
    if (!agent.Ready()) {
        state.SkipWithError("the bus could not be built");
        return;
    }
    WCHAR text[256];
    for (auto _ : state) {
        for (const char *utf8 : TEXT_VALUES) {
            ULONG written = 0;
            RtlUTF8ToUnicodeN(text, sizeof(text), &written, utf8,
                              ULONG(std::char_traits<char>::length(utf8)));
            benchmark::DoNotOptimize(text);
        }
        IEvent *event = nullptr;
        if (QV_FAILED(agent.MakeEvent(&event))) {
            state.SkipWithError("the record could not be made");
            return;
        }
        event->Release();
    }
}
BENCHMARK(BM_DecodeRecordFloor);
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Both sides write the same message: the same bytes.
    if (TheAgent().Ready() && AgentBytes() != [] {
            const std::string bytes = Generated().SerializeAsString();
            return std::vector<uint8_t>(bytes.begin(), bytes.end());
        }()) {
        std::fprintf(stderr, "the agent's bytes differ from libprotobuf's\n");

        return 1;
    }
    RunBenchmarks([](const RatioReporter &reporter) {
        // The build of release 8103 prints its own ratios; its goal is 1.5 times the current build's.
        reporter.PrintRatio(ByRelease<const char *>("encode / libprotobuf (goal: 2)",
                                                    "8103 encode / libprotobuf (goal: 1.5x 9403's)"),
                            "BM_AgentEncode", "BM_LibprotobufEncode");
        reporter.PrintRatio("encode's floor / libprotobuf", "BM_EncodeFloor", "BM_LibprotobufEncode");
        reporter.PrintRatio(ByRelease<const char *>("decode / libprotobuf (goal: 3)",
                                                    "8103 decode / libprotobuf (goal: 1.5x 9403's)"),
                            "BM_AgentDecode", "BM_LibprotobufDecode");
        reporter.PrintRatio("decode's floor / libprotobuf", "BM_DecodeFloor", "BM_LibprotobufDecode");
        reporter.PrintRatio("decode's floor with the record's stores / libprotobuf", "BM_DecodeRecordFloor",
                            "BM_LibprotobufDecode");
    });
    google::protobuf::ShutdownProtobufLibrary();
    return 0;
}
