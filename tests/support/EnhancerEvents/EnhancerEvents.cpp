#include "EnhancerEvents.h"

#include <thread>

Json EnhancerTestSource(const Json &receivers)
{
    Json source = Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {"Actor": "0x040003EE", "Filter": "0x020003E9", "ConstantEnhancer": "0x080003EA",
              "TimeStampEnhancer": "0x080003EE", "StringDfaEnhancer": "0x080003E9",
              "TemplateDfaEnhancer": "0x080003EF", "StringSubstitutionEnhancer": "0x080003FE",
              "StringFormatEnhancer": "0x080003F2"},
  "modules": [{"name": "tavrin-sensor", "kind": 1,
               "classes": ["Actor", "Filter", "ConstantEnhancer", "TimeStampEnhancer", "StringDfaEnhancer",
                           "TemplateDfaEnhancer", "StringSubstitutionEnhancer", "StringFormatEnhancer"]}],
  "channels": [{"channel": 16}, {"channel": 17}],
  "receivers": [{"name": "first", "class": "Actor"}],
  "filters": [{"name": "pass", "class": "Filter"}],
  "fields": [
    {"id": 1, "name": "TimeStamp", "type": "0x0001"},
    {"id": 20, "name": "Number", "type": "0x0008"},
    {"id": 21, "name": "Port", "type": "0x000B"},
    {"id": 22, "name": "Kind", "type": "0x0003"},
    {"id": 23, "name": "Flags", "type": "0x000C"},
    {"id": 24, "name": "Big", "type": "0x0002"},
    {"id": 25, "name": "Address", "type": "0x0019"},
    {"id": 26, "name": "Address6", "type": "0xD01A"},
    {"id": 27, "name": "Handle", "type": "0x000A", "wire": 1},
    {"id": 28, "name": "Sizeless", "type": "0x0006", "wire": 0},
    {"id": 30, "name": "Path", "type": "0xA006"},
    {"id": 31, "name": "Name", "type": "0xA006"},
    {"id": 32, "name": "Result", "type": "0xA006"},
    {"id": 33, "name": "Result2", "type": "0xA006"},
    {"id": 40, "name": "LongPath", "type": "0xC02A"},
    {"id": 41, "name": "LongResult", "type": "0xC02A"},
    {"id": 50, "name": "Value", "type": "0x0008"},
    {"id": 51, "name": "Byte", "type": "0x000B"},
    {"id": 52, "name": "High", "type": "0x0008"},
    {"id": 60, "name": "Buffer", "type": "0xD01F"},
    {"id": 503, "name": "Constant", "type": "0xA006"},
    {"id": 716, "name": "RequestId", "type": "0xD01F"},
    {"id": 736, "name": "Time736", "type": "0x0001"}
  ],
  "events": [{"id": "0x30000100", "name": "Subject", "fields": []}],
  "routes": {"Subject": [{"filter": "pass", "pass": [{"sync": "first"}]}]}
})json");
    // Subject starts with no fields and gets them all here, so a field added above needs no second
    // entry.
    for (const Json &field : source["fields"]) {
        source["events"][0]["fields"].push_back({{"id", field["id"]}, {"flags", 1}});
    }
    for (Json receiver : receivers) {
        // The receiver named first is already in the list, so those passed in become receiver1,
        // receiver2 and so on; a name they brought is replaced.
        receiver["name"] = "receiver" + std::to_string(source["receivers"].size());
        source["receivers"].push_back(receiver);
    }
    return MergeSources({source, LayoutSource()});
}

std::span<const uint8_t> EnhancerTest::Block(size_t receiver)
{
    const void *blob = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(m_Bus.GetConfigurationBlob(&blob, &size), STATUS_SUCCESS);
    // The added 1 skips the receiver named first, which sits ahead of those under test.
    return ComponentBlock(ConfigReceivers(GetConfigRoot(blob)->Bus)[receiver + 1]);
}

// The fixture owns the event and releases it in TearDown; the caller must not. The entry with id 0
// ends the list, which is passed on without a count.
IEvent *EnhancerTest::Event(const FieldValues &fields)
{
    FieldValues list = fields;
    list.push_back({0, nullptr});
    IEvent *event = PopulatedEvent(&m_Bus, EE_SUBJECT, list.data());
    if (event != nullptr) {
        m_Events.push_back(event);
    }
    return event;
}

// Calls the actor directly on the caller's thread, and returns the event so that Text can wrap the
// call.
IEvent *EnhancerTest::Deliver(IActor *actor, IEvent *event)
{
    DispatchContext dispatch = {&m_Bus, nullptr};
    actor->ProcessEvent(&dispatch, event, 0);
    return event;
}

void EnhancerTest::TearDown()
{
    for (IEvent *event : m_Events) {
        event->Release();
    }
    m_Events.clear();
    EventRecordTest::TearDown();
}

std::u16string EnhancerTest::Text(IEvent *event, uint16_t fieldId)
{
    const void *field = event->GetFieldPointer(fieldId);
    // Tells a missing field from one with empty text.
    return field == nullptr ? u"<absent>" : TextOf(field);
}

void ChannelEnhancerTest::SetUp()
{
    EnhancerTest::SetUp();
    m_Components = new TestComponentManager();
    m_Registry = new StandInChannelRegistry();
    m_Components->Register(CLSID_ChannelProcessor, TestComponentManager::Existing(m_Registry));
}

void ChannelEnhancerTest::TearDown()
{
    // The enhancers go first, since they still need the registry to unregister.
    for (IObject *object : m_Made) {
        object->Release();
    }
    m_Made.clear();
    // Every enhancer unregistered what it registered before it went.
    EXPECT_EQ(m_Registry->Live(), 0u);
    m_Registry->Release();
    m_Components->Release();
    EnhancerTest::TearDown();
}

void ChannelEnhancerTest::DeliverFile(uint32_t channel, const std::vector<uint8_t> &file)
{
    m_Registry->Deliver(&m_Bus, channel, file.data(), file.size());
}

// Runs 400 events on four threads while this thread delivers the two files in turn. Which file an
// event meets is not fixed, so a caller can only expect a result that fits one of them. The last
// delivery, at i = 49, is files[1].
std::vector<IEvent *> ChannelEnhancerTest::EnhanceWhileSwapping(IActor *enhancer, const std::u16string &path,
                                                                uint32_t channel,
                                                                const std::vector<uint8_t> (&files)[2])
{
    DeliverFile(channel, files[0]);
    std::vector<IEvent *> events[4];
    for (auto &list : events) {
        // Made before the threads start, because Path and Event append to the fixture's lists
        // without a lock.
        for (int i = 0; i < 100; i++) {
            list.push_back(Path(path));
        }
    }
    std::vector<std::thread> threads;
    for (auto &list : events) {
        threads.emplace_back([&, list] {
            for (IEvent *event : list) {
                Deliver(enhancer, event);
            }
        });
    }
    for (int i = 0; i < 50; i++) {
        DeliverFile(channel, files[i % 2]);
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    std::vector<IEvent *> all;
    for (auto &list : events) {
        all.insert(all.end(), list.begin(), list.end());
    }
    return all;
}

IEvent *ChannelEnhancerTest::Path(const std::u16string &path)
{
    // Holding both through unique_ptr keeps the text and its UNICODE_STRING at fixed addresses
    // while the vectors grow.
    m_Texts.push_back(std::make_unique<std::u16string>(path));
    m_Strings.push_back(std::make_unique<UNICODE_STRING>(Counted(*m_Texts.back())));
    return Event({{EF_PATH, m_Strings.back().get()}});
}
