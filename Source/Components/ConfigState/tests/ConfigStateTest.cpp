/*
 * Drives ConfigState through events delivered straight to it and checks the records it reports,
 * their checksum and the trace log. Each test starts from an empty component built by the fixture,
 * and the helper methods turn plain values into one event and return the reports it caused, so an
 * empty result means nothing was sent. State builds up inside a test: a later step expects the
 * records left by earlier ones, so the order of the deliveries matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigState.h"
#include "EventTestSupport.h"
#include "ObjectLifetime.h"
#include "PopulateEvent.h"
#include "TagSet.h"
#include "TestComponentManager.h"

namespace {

// The event and field ids here must agree with the constants the component reads, since events are
// populated against this source. Event 0x3080038D is declared only so that a test can deliver a
// type the component does not handle.
Json ConfigStateSource()
{
    return Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {"State": "0x0000041D", "Filter": "0x020003E9"},
  "modules": [{"name": "tavrin-sensor", "kind": 1, "classes": ["State", "Filter"]}],
  "receivers": [{"name": "state", "class": "State"}],
  "filters": [{"name": "pass", "class": "Filter"}],
  "fields": [
    {"id": 1, "name": "TimeStamp", "type": "0x0001"},
    {"id": 337, "name": "Tags", "type": "0x8817"},
    {"id": 352, "name": "Channel", "type": "0x0003"},
    {"id": 353, "name": "ChannelVersion", "type": "0x0003"},
    {"id": 503, "name": "ConfigurationName", "type": "0xA006"},
    {"id": 667, "name": "Checksum", "type": "0x0003"},
    {"id": 668, "name": "State", "type": "0xA006"},
    {"id": 1551, "name": "UninstallToken", "type": "0x0003"}
  ],
  "events": [
    {"id": "0x308000AA", "name": "ConfigurationLoaded", "fields": [{"id": 503, "flags": 1}]},
    {"id": "0x308001D1", "name": "ChannelVersionRequired", "fields": [{"id": 352}, {"id": 353}]},
    {"id": "0x30800208", "name": "CurrentSystemTags", "fields": [{"id": 337, "flags": 1}]},
    {"id": "0x30800557", "name": "UninstallTokenInfo", "fields": [{"id": 1551}]},
    {"id": "0x308002B1", "name": "ConfigState", "fields": [{"id": 667}, {"id": 668}]},
    {"id": "0x3080038D", "name": "Other", "fields": [{"id": 1, "flags": 1}]}
  ],
  "routes": {"ConfigurationLoaded": [{"filter": "pass", "pass": [{"sync": "state"}]}]}
})json");
}

struct Report {
    uint32_t Checksum;
    std::u16string Text;
};

class ConfigStateTest : public TraceLogTest {
protected:
    ConfigStateTest() : m_Bus(ConfigStateSource()) {}

    // The live-object count is taken before the manager and the component exist, so that TearDown
    // can expect exactly the same number after releasing both.
    void SetUp() override
    {
        TraceLogTest::SetUp();
        m_LiveAtStart = GetLiveObjectCount();
        m_Manager = new TestComponentManager();
        m_Manager->Register(CLSID_PopulateEvent, PopulateEventFactory);
        m_Bus.KeepThrows();
        IObject *object = nullptr;
        ASSERT_EQ(InitializingFactory<ConfigState>(nullptr, &object), STATUS_SUCCESS);
        // The cast adds no reference: m_State keeps the one the factory returned, and TearDown
        // gives it back. The extra reference from the query below is returned at once.
        m_State = dynamic_cast<ConfigState *>(object);
        IActor *actor = nullptr;
        ASSERT_EQ(QueryInterfaceAs(object, &actor), STATUS_SUCCESS);
        actor->Release();
    }

    // Everything the test holds is released before the count is compared; a reference still held
    // by the fixture would look like a leak. The pool faults are reset so that an armed failure
    // cannot reach the next test.
    void TearDown() override
    {
        m_State->Release();
        m_Bus.ReleaseThrown();
        m_Manager->Release();
        PoolFaults::Reset();
        EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
        TraceLogTest::TearDown();
    }

    // Delivers an event of the type with the fields set; the reports it caused.
    template <class... Args> std::vector<Report> Deliver(uint32_t eventId, Args... fields)
    {
        // The pairs need a name of their own because only a pointer to their data is passed on.
        const auto pairs = EventFields(fields...);
        IActor *actor = m_State;
        auto thrown = DeliverEvent(m_Bus, actor, PopulatedEvent(&m_Bus, eventId, pairs.data()));
        std::vector<Report> reports;
        for (IEvent *report : thrown) {
            EXPECT_EQ(report->GetEventId(), EVENT_ID_CONFIG_STATE);
            reports.push_back({ScalarOf<uint32_t>(report->GetFieldPointer(FIELD_ID_CONFIG_STATE_CHECKSUM)),
                               TextOf(report->GetFieldPointer(FIELD_ID_CONFIG_STATE_TEXT))});
        }
        return reports;
    }

    // Each helper passes field values by address, so the values must live until Deliver returns;
    // locals and parameters of the helper do.
    std::vector<Report> Loaded(std::u16string name)
    {
        UNICODE_STRING text = Text(name);
        return Deliver(EVENT_ID_CONFIGURATION_LOADED, FIELD_ID_CONFIGURATION_NAME, &text);
    }

    std::vector<Report> ChannelVersion(uint32_t channel, uint32_t version)
    {
        return Deliver(EVENT_ID_CHANNEL_VERSION_REQUIRED, FIELD_ID_CHANNEL, &channel,
                       FIELD_ID_CHANNEL_VERSION, &version);
    }

    // Builds the tag collection the event carries. The field's value is itself a pointer, which is
    // why the address of collection is passed.
    std::vector<Report> SystemTags(const std::vector<TagValue> &values)
    {
        IObject *object = nullptr;
        EXPECT_EQ(TagSetFactory(nullptr, &object), STATUS_SUCCESS);
        ITagSet *set = nullptr;
        EXPECT_EQ(QueryInterfaceAs(object, &set), STATUS_SUCCESS);
        object->Release();
        // The array points into values, which must stay unchanged until PopulateByArray has
        // returned.
        std::vector<const TagValue *> pointers;
        for (const TagValue &value : values) {
            pointers.push_back(&value);
        }
        EXPECT_EQ(set->PopulateByArray(pointers.data(), uint32_t(pointers.size())), STATUS_SUCCESS);
        ITagCollection *collection = nullptr;
        EXPECT_EQ(set->ProduceTagCollection(false, &collection), STATUS_SUCCESS);
        // The collection has a reference of its own, so the set can go before the event is
        // delivered.
        set->Release();
        auto reports = Deliver(EVENT_ID_CURRENT_SYSTEM_TAGS, FIELD_ID_SYSTEM_TAGS, &collection);
        collection->Release();
        return reports;
    }

    StandInBus m_Bus;
    TestComponentManager *m_Manager = nullptr;
    ConfigState *m_State = nullptr;

private:
    int32_t m_LiveAtStart = 0;
};

TEST_F(ConfigStateTest, ConfigurationLoadedReportsTheTextAndItsChecksum)
{
    auto reports = Loaded(u"1007.8.0009403.1");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Text, u"0,0,1007.8.0009403.1|");
    // MurmurHash3 (x86, 32 bits, seed 0) over the UTF-16LE text, no terminator.
    EXPECT_EQ(reports[0].Checksum, 0x5F3AD49Au);
    EXPECT_EQ(m_State->Checksum(), 0x5F3AD49Au);

    // The same configuration again changes nothing and reports nothing.
    EXPECT_TRUE(Loaded(u"1007.8.0009403.1").empty());
}

TEST_F(ConfigStateTest, NothingIsReportedBeforeAConfigurationIsLoaded)
{
    // The version is stored although nothing is sent, and the first report after the load carries
    // it along with the name.
    EXPECT_TRUE(ChannelVersion(5, 0x1a).empty());
    EXPECT_NE(m_State->Checksum(), 0u) << "the checksum follows the text before any report";
    auto reports = Loaded(u"cfg");
    ASSERT_EQ(reports.size(), 1u);
    // Versions are written in hexadecimal without a prefix: channel 5 with version 0x1a gives
    // "1,5,1a|".
    EXPECT_EQ(reports[0].Text, u"0,0,cfg|1,5,1a|");
    EXPECT_EQ(reports[0].Checksum, m_State->Checksum());
}

TEST_F(ConfigStateTest, OnlyAChangedTextIsReported)
{
    ASSERT_EQ(Loaded(u"cfg").size(), 1u);
    // Ids are hexadecimal as well, so channel 12 appears as "c" in the text below.
    ASSERT_EQ(ChannelVersion(12, 0xdeadbeef).size(), 1u);
    EXPECT_TRUE(ChannelVersion(12, 0xdeadbeef).empty());
    // Channel 3 arrives after channel 12 yet is written before it, so the text does not depend on
    // the order of arrival.
    auto reports = ChannelVersion(3, 7);
    ASSERT_EQ(reports.size(), 1u);
    // Types in order, ids ascending within a type.
    EXPECT_EQ(reports[0].Text, u"0,0,cfg|1,3,7|1,c,deadbeef|");
    // The token goes under type 3 with id 0, and 0x2a becomes "3,0,2a|".
    uint32_t token = 0x2a;
    reports = Deliver(EVENT_ID_UNINSTALL_TOKEN_INFO, FIELD_ID_UNINSTALL_TOKEN_INFO, &token);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Text, u"0,0,cfg|1,3,7|1,c,deadbeef|3,0,2a|");
}

TEST_F(ConfigStateTest, SystemTagsAreCommaSeparatedHex)
{
    ASSERT_EQ(Loaded(u"cfg").size(), 1u);
    // The rows run in order against one component, so each text must differ from the one before or
    // no report would come. The last row relies on this: an empty collection removes the tags
    // record left by the row above. In the second row the tags are given as 0x123400000005, 0x7
    // and come out with the smaller first.
    const struct {
        std::vector<TagValue> Tags;
        std::u16string Text; // empty: the tags record is left out
    } rows[] = {
        {{0x1, 0xab}, u"0,0,cfg|2,0,1,ab|"},
        // Bits 32-47 set: wider than 8 digits, still carried whole.
        {{0x0000123400000005, 0x7}, u"0,0,cfg|2,0,7,123400000005|"},
        {{0xffffffffffffffff}, u"0,0,cfg|2,0,ffffffffffffffff|"},
        {{}, u"0,0,cfg|"},
    };
    for (const auto &row : rows) {
        auto reports = SystemTags(row.Tags);
        ASSERT_EQ(reports.size(), 1u) << std::string(row.Text.begin(), row.Text.end());
        EXPECT_EQ(reports[0].Text, row.Text);
    }
}

TEST_F(ConfigStateTest, ARecordWithTheSeparatorIsLeftOut)
{
    ASSERT_EQ(Loaded(u"cfg").size(), 1u);
    ASSERT_EQ(ChannelVersion(1, 2).size(), 1u);
    // The new name replaces "cfg" in the table, but its record is skipped when the text is built.
    // The text therefore shrinks to the channel record, which is a change and is reported.
    auto reports = Loaded(u"a|b");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Text, u"1,1,2|");
    EXPECT_TRUE(Logged("Record 0 0 a|b contains CSV line separator char, skipping"));
}

TEST_F(ConfigStateTest, RefusedUpdatesReportNothing)
{
    ASSERT_EQ(Loaded(u"cfg").size(), 1u);
    // 1000 is one above CONFIG_STATE_MAX_ID. The update is refused, the text stays as it was and
    // no report follows.
    EXPECT_TRUE(ChannelVersion(1000, 1).empty());
    EXPECT_TRUE(Logged("Id is too large 1000"));
    EXPECT_TRUE(Logged("Could not update state: STATUS=0xC000000D"));
    EXPECT_TRUE(ChannelVersion(999, 1).size() == 1u) << "999 is the highest id";

    ANSI_STRING value = {};
    // Type 4 equals CONFIG_STATE_TYPE_COUNT, the first value past the last table.
    EXPECT_EQ(m_State->UpdateConfigState(4, 0, &value), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("ConfigType is too large 4"));

    // The table for a higher id cannot be had: nothing changes.
    const uint32_t checksum = m_State->Checksum();
    char digit = '1';
    value = {1, 2, &digit};
    // Type 3 has no entries yet in this test, so storing id 500 needs a new table, and that
    // allocation is the one made to fail.
    PoolFaults::FailNth(1);
    EXPECT_EQ(m_State->UpdateConfigState(3, 500, &value), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Logged("Failed new version table"));
    // Repeating a version already stored builds the text again, so a trace left by the failed
    // update would show up as a report.
    EXPECT_TRUE(ChannelVersion(999, 1).empty());
    EXPECT_EQ(m_State->Checksum(), checksum);
}

TEST_F(ConfigStateTest, AConfigurationLoadedWithoutItsNameStillMarksTheLoad)
{
    // The name cannot be read, so the text stays empty and there is nothing to report, but the
    // load still counts. The next version is therefore sent at once, without a type 0 record.
    EXPECT_TRUE(Deliver(EVENT_ID_CONFIGURATION_LOADED).empty());
    EXPECT_TRUE(Logged("Bad Fields in event 308000aa"));
    auto reports = ChannelVersion(2, 3);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Text, u"1,2,3|");
}

TEST_F(ConfigStateTest, OtherEventsAreIgnored)
{
    ASSERT_EQ(Loaded(u"cfg").size(), 1u);
    // Drops what the load logged, so the empty log below speaks for the ignored event alone.
    ClearTraceLog();
    EXPECT_TRUE(Deliver(0x3080038D).empty());
    EXPECT_EQ(TraceLog(), "");
}

TEST_F(ConfigStateTest, AnswersOnlyTheActorInterface)
{
    void *answer = nullptr;
    EXPECT_EQ(m_State->QueryInterface(IID_IActor, &answer), STATUS_SUCCESS);
    // A successful query hands out a reference that must be returned; the refused one below gives
    // none.
    static_cast<IActor *>(answer)->Release();
    EXPECT_EQ(m_State->QueryInterface(IID_IEventConsumer, &answer), STATUS_NOINTERFACE);
}

} // namespace
