/*
 * Sets up a real bus around the channel processor for tests and records as text what comes out of
 * it. Download and Rundown throw events that the configured routes carry to the processor; events
 * routed to the log become lines in a process-wide list, while each RecordingConsumer keeps the
 * calls it receives in a list of its own. StartBus has to succeed before events are thrown or
 * components created, which SetUp takes care of. Whatever still holds the bus when StopBus retires
 * it makes the test fail.
 */
#include "ChannelBusSupport.h"

#include <cstdio>

#include "ComponentFactory.h"
#include "DynamicPatternActor.h"
#include "EventBus.h"
#include "EventTestSupport.h"
#include "HashAlgorithm.h"
#include "ITagSet.h"
#include "PopulateEvent.h"
#include "TagChannel.h"
#include "TagSet.h"

namespace {
// The bus creates the log from the class table, so a test has no pointer to it; the lines
// therefore live here, outside the object. The mutex covers both writing and reading them.
std::mutex g_EventsMutex;
std::vector<std::string> g_Events;

std::string HexNumber(uint64_t value)
{
    // 64 bits need at most 16 hex digits and a terminator, so 24 characters suffice. 0x7000000001
    // becomes "7000000001", without a prefix.
    char text[24];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
}

template <class T> T Scalar(IEvent *event, uint32_t fieldId)
{
    // A field that is absent reads as 0, so a recorded line can't tell it from a real 0.
    T value{};
    if (const void *field = event->GetFieldPointer(fieldId)) {
        std::memcpy(&value, field, sizeof(value));
    }
    return value;
}

std::string TagsOf(IEvent *event)
{
    const void *field = event->GetFieldPointer(FIELD_ID_TAGS);
    if (field == nullptr) {
        return "none";
    }
    // The field leads to a collection pointer, not to the collection itself, matching the &tags
    // that ThrowTagEvent puts into the event.
    ITagCollection *tags = *static_cast<ITagCollection *const *>(field);
    std::string text;
    TagEnumerationContext context{};
    uint32_t length = sizeof(TagValue);
    TagValue tag = 0;
    // The first status that isn't a success ends the walk, whether the tags ran out or a call
    // failed. A collection without tags gives an empty text, a missing field gives "none".
    for (STATUS status = tags->GetFirstTag(0, &context, &length, &tag); QV_SUCCESS(status);
         status = tags->GetNextTag(&context, &length, &tag)) {
        text += (text.empty() ? "" : ",") + HexNumber(tag);
    }
    return text;
}

// The recorder of the configuration.
class ChannelEventLog : public Implements<IActor> {
public:
    explicit ChannelEventLog(ComponentContext *owner) : ObjectBase(owner) {}

    STATUS ProcessEvent(DispatchContext *, IEvent *event, ULONG) override
    {
        const uint32_t eventId = event->GetEventId();
        std::string line;
        if (eventId == EVENT_ID_CHANNEL_VERSION_REQUIRED) {
            line = "versions " + std::to_string(Scalar<uint32_t>(event, FIELD_ID_CHANNEL)) + " " +
                   std::to_string(Scalar<uint32_t>(event, FIELD_ID_CHANNEL_VERSION)) + " " +
                   std::to_string(Scalar<uint32_t>(event, FIELD_ID_REQUESTED_CHANNEL_VERSION));
        } else {
            // Whatever isn't a version event is read as a tag event; an id other than the two
            // SHA-256 ones is looked up under the MD5 field.
            const uint32_t hashField =
                eventId == EVENT_ID_SHA256_TAGS || eventId == EVENT_ID_SHA256_TAGS_OBSOLETE
                    ? FIELD_ID_FILE_SHA256
                    : FIELD_ID_MD5_HASH;
            const auto *hash = static_cast<const FieldBuffer *>(event->GetFieldPointer(hashField));
            const auto *bytes = hash != nullptr ? static_cast<const uint8_t *>(hash->Data) : nullptr;
            // At most two bytes of the hash reach the line, so hashes a test wants to tell apart
            // must differ in those. A shorter hash is shown whole.
            line = "tags " + HexNumber(eventId) + " " +
                   (bytes != nullptr
                        ? ChannelFiles::Hex(Bytes(bytes, bytes + std::min<uint32_t>(hash->Length, 2)))
                        : std::string("nohash")) +
                   " " + TagsOf(event);
        }
        std::lock_guard<std::mutex> lock(g_EventsMutex);
        g_Events.push_back(line);
        return STATUS_SUCCESS;
    }
};

std::string VersionsOf(const void *data)
{
    uint32_t start = 0, end = 0;
    // The start version is read at offset 12 and the end version at 16, so the data must have at
    // least 20 bytes. Versions 0 and 10 give "0-10".
    std::memcpy(&start, static_cast<const uint8_t *>(data) + 12, 4);
    std::memcpy(&end, static_cast<const uint8_t *>(data) + 16, 4);
    return std::to_string(start) + "-" + std::to_string(end);
}

// The log's id, 0x04000C01, also stands under "EventLog" in ChannelBusSource. The two must stay
// equal, or the routes to "EventLog" would name a class this table has no factory for.
const ClassTableRow CHANNEL_CLASSES[] = {
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_ChannelProcessor, 0, SingletonFactory<ChannelProcessor>},
    {CLSID_PopulateEvent, 0, PopulateEventFactory},
    {CLSID_TagSet, 0, TagSetFactory},
    {CLSID_HashAlgorithm, 0, PlainFactory<HashAlgorithm>},
    {CLSID_CHANNEL_EVENT_LOG, 0, PlainFactory<ChannelEventLog>},
    {CLSID_DynamicPatternActor, 0, DynamicPatternActorFactory},
    {CLSID_TEST_PASS_FILTER, 0, PlainFactory<PassFilter>},
};
} // namespace

std::vector<std::string> RecordedEvents()
{
    // Returns a copy made under the lock, so events that arrive later don't change what the test
    // is looking at.
    std::lock_guard<std::mutex> lock(g_EventsMutex);
    return g_Events;
}

void ClearRecordedEvents()
{
    std::lock_guard<std::mutex> lock(g_EventsMutex);
    g_Events.clear();
}

RecordingConsumer::RecordingConsumer(IChannelNotificationReg *processor, uint32_t channel)
    : ObjectBase(nullptr), m_Processor(processor)
{
    // The consumer keeps its own reference because the destructor needs the processor to
    // unregister. The result of registering is kept in Registered, as a constructor can't return
    // it.
    m_Processor->AddRef();
    Registered = m_Processor->RegisterChannelNotification(channel, this, &m_Registration);
}

RecordingConsumer::~RecordingConsumer()
{
    // Unregistering comes before the release, since the processor may not outlive the last
    // reference to it.
    m_Processor->UnregisterChannelNotification(m_Registration);
    m_Processor->Release();
}

std::vector<std::string> RecordingConsumer::Calls()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Calls;
}

STATUS RecordingConsumer::ProcessingChannelFile(IEventBus *, uint32_t channel, const void *data, size_t size)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Calls.push_back("file " + std::to_string(channel) + " " + VersionsOf(data) + " " +
                      std::to_string(size));
    // Success is returned for every file, so this consumer can't be used to test a refusal.
    return STATUS_SUCCESS;
}

STATUS RecordingConsumer::ChannelUpToDate(IEventBus *, uint32_t channel, uint32_t version)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Calls.push_back("up-to-date " + std::to_string(channel) + " " + std::to_string(version));
    return STATUS_SUCCESS;
}

Json ChannelBusSource(bool routeTags)
{
    Json source = Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {"EventBus": "0x000003EC", "ChannelProcessor": "0x0000040E", "PopulateEvent": "0x000003F9",
              "TagSet": "0x0000040D", "HashAlgorithm": "0x0000040A", "EventLog": "0x04000C01",
              "PassFilter": "0x02000B02", "DynamicPatternActor": "0x04000422"},
  "modules": [{"name": "tavrin-sensor", "kind": 1,
               "classes": ["EventBus", "ChannelProcessor", "PopulateEvent", "TagSet", "HashAlgorithm", "EventLog",
                           "PassFilter", "DynamicPatternActor"]}],
  "receivers": [{"class": "ChannelProcessor"}, {"class": "EventLog"}, {"class": "DynamicPatternActor"}],
  "filters": [{"name": "pass", "class": "PassFilter"}],
  "fields": [
    {"id": 4, "type": "0x0008"}, {"id": 15, "type": "0xA006"}, {"id": 74, "type": "0x0008"},
    {"id": 497, "type": "0x0008"}, {"id": 46, "type": "0xD01F"},
    {"id": 51, "type": "0xD01F"}, {"id": 63, "type": "0xA006"}, {"id": 66, "type": "0x0008"},
    {"id": 337, "type": "0x8817"}, {"id": 352, "type": "0x0008"}, {"id": 353, "type": "0x0008"},
    {"id": 354, "type": "0x0008"}, {"id": 1813, "type": "0x000B"}
  ],
  "events": [
    {"id": "0x308001A2", "fields": [{"id": 46}, {"id": 337}]},
    {"id": "0x308001A6", "fields": [{"id": 51}, {"id": 337}]},
    {"id": "0x308001A7", "fields": [{"id": 51}, {"id": 337}]},
    {"id": "0x308001D1", "fields": [{"id": 352}, {"id": 353}, {"id": 354}]},
    {"id": "0x308001D2", "fields": [{"id": 15}, {"id": 4}, {"id": 63, "flags": 1}, {"id": 66, "flags": 1},
                                    {"id": 46}]},
    {"id": "0x308001D3", "fields": [{"id": 46}, {"id": 337}]},
    {"id": "0x3080023D", "fields": [{"id": 497}, {"id": 74}, {"id": 337}]},
    {"id": "0x30800550", "fields": [{"id": 1813}, {"id": 352}]}
  ],
  "routes": {
    "0x308001D2": [{"filter": "pass", "pass": [{"sync": "ChannelProcessor"}]}],
    "0x30800550": [{"filter": "pass", "pass": [{"sync": "ChannelProcessor"}]}],
    "0x308001D1": [{"filter": "pass", "pass": [{"sync": "EventLog"}]}],
    "0x3080023D": [{"filter": "pass", "pass": [{"sync": "EventLog"}]}]
  }
})json");
    // Without these routes the four tag events are still declared but lead to no receiver, the
    // situation ProduceTagEvents asks about through IsEventNeeded before it builds anything.
    if (routeTags) {
        for (const char *event : {"0x308001A2", "0x308001A6", "0x308001A7", "0x308001D3"}) {
            source["routes"][event] = Json::parse(R"([{"filter": "pass", "pass": [{"sync": "EventLog"}]}])");
        }
    }
    return source;
}

void ChannelBusTest::SetUp()
{
    ChannelTest::SetUp();
    // The list outlives a single test, so lines of an earlier one are dropped. Clearing before the
    // bus starts keeps anything recorded during the start.
    ClearRecordedEvents();
    StartBus();
}

void ChannelBusTest::TearDown()
{
    // The bus and its processor go first, while what the base fixture set up is still there.
    StopBus();
    ChannelTest::TearDown();
}

void ChannelBusTest::StartBus(bool routeTags)
{
    // Makes a restart in mid-test possible. Recorded events are not cleared here, so lines from
    // before and after the restart end up in one list.
    StopBus();
    m_Bus = std::make_unique<RealBus>();
    ASSERT_EQ(m_Bus->Start(TestModule<CHANNEL_CLASSES>()), STATUS_SUCCESS);
    ASSERT_EQ(m_Bus->Build(ChannelBusSource(routeTags)), STATUS_SUCCESS) << TraceLog();
    m_Bus->Publish();
    m_Vortel = Create<IVortel>(CLSID_ChannelProcessor);
    ASSERT_NE(m_Vortel, nullptr);
}

void ChannelBusTest::StopBus()
{
    // The test's own reference has to go before Retire, which is expected to count no holders.
    // Both pointers are reset, so TearDown can call this again after a test stopped the bus
    // itself.
    if (m_Vortel != nullptr) {
        m_Vortel->Release();
        m_Vortel = nullptr;
    }
    if (m_Bus != nullptr) {
        EXPECT_EQ(m_Bus->Retire(), 0) << "someone still holds the bus";
        m_Bus.reset();
    }
}

IVortel *ChannelBusTest::Vortel()
{
    return m_Vortel;
}

std::unique_ptr<RecordingConsumer, void (*)(RecordingConsumer *)> ChannelBusTest::Consumer(uint32_t channel)
{
    IChannelNotificationReg *processor = Create<IChannelNotificationReg>(CLSID_ChannelProcessor);
    EXPECT_NE(processor, nullptr);
    auto *consumer = new RecordingConsumer(processor, channel);
    processor->Release();
    EXPECT_EQ(consumer->Registered, STATUS_SUCCESS);
    // Release instead of delete, because the consumer is reference counted and someone else may
    // still hold it. The local processor reference could be dropped above since the consumer took
    // its own.
    return {consumer, [](RecordingConsumer *gone) { gone->Release(); }};
}

void ChannelBusTest::Throw(uint32_t eventId, const FieldPair *fields, IEventBus *bus)
{
    bus = bus != nullptr ? bus : m_Bus->Bus();
    IEvent *event = PopulatedEvent(bus, eventId, fields);
    ASSERT_NE(event, nullptr);
    // As in ThrowTagEvent, the event is given up to the bus and not released here.
    bus->QVThrow(event);
}

void ChannelBusTest::Download(const Bytes &file, STATUS status, std::string name, IEventBus *bus)
{
    name = Store(file, name);
    std::u16string wide(name.begin(), name.end());
    // Both lengths count bytes, not characters: a 32-character name gives 64, with no terminator
    // included. The widening above copies char by char, so names must be plain ASCII.
    UNICODE_STRING text{USHORT(wide.size() * 2), USHORT(wide.size() * 2), wide.data()};
    const Bytes hash = ChannelFiles::Sha256(file);
    // Points into the local hash, which therefore has to stay alive until Throw returns. The hash
    // is taken from the file as passed in, so a damaged file still arrives with a matching digest.
    const FieldBuffer hashField{uint32_t(hash.size()), hash.data()};
    const auto fields = EventFields(FIELD_ID_TARGET_FILE_NAME, &text, FIELD_ID_DOWNLOAD_STATUS, &status,
                                    FIELD_ID_FILE_SHA256, &hashField);
    Throw(EVENT_ID_CHANNEL_DOWNLOADED, fields.data(), bus);
}

void ChannelBusTest::Rundown(uint16_t kind, uint32_t channel)
{
    // The values are passed by address, so the variables must have the width the receiver reads:
    // 16 bits for the kind, 32 for the channel.
    const auto fields = EventFields(FIELD_ID_RUNDOWN_KIND, &kind, FIELD_ID_CHANNEL, &channel);
    Throw(EVENT_ID_CHANNEL_RUNDOWN, fields.data());
}
