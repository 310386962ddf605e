/*
 * Turns a JSON configuration source into a running bus and takes it down again after each test.
 * Data goes from BusSource through Compile into BuildFromBlob, which prepares and then initializes
 * the bus held in m_Real. The order matters: the callbacks and the component manager are started
 * before a build, and the bus is retired before the manager ends, because the live objects are
 * counted after that and compared with the number taken at the start.
 */
#include "BusFixture.h"

#include "IComponentManager.h"
#include "QvCallbacks.h"

Json BusSource(const Json &routes, const Json &extra)
{
    // A filter's u32 packs its answer and its counter: 0x301 has bit 0 set, so it passes, and
    // 0x301 >> 8 = 3 is the counter; 0x200 fails and counts under 2.
    Json source = Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {
    "EventBus": "0x000003EC", "Filter": "0x02000A01", "Actor": "0x04000A02", "Consumer": "0x04000A03",
    "Again": "0x04000A04", "Later": "0x04000A05", "Source": "0x01000A06", "Staged": "0x00000A07",
    "Restricted": "0x80000A08", "Failing": "0x00000A09", "Mute": "0x04000A0A"
  },
  "modules": [{"name": "tavrin-sensor", "kind": 1,
               "classes": ["EventBus", "Filter", "Actor", "Consumer", "Again", "Later", "Source", "Staged",
                           "Restricted", "Failing", "Mute"]}],
  "receivers": [{"name": "r1", "class": "Actor", "blockData": {"u32": 1}},
                {"name": "r2", "class": "Actor", "blockData": {"u32": 2}},
                {"name": "r3", "class": "Actor", "blockData": {"u32": 3}},
                {"name": "r4", "class": "Actor", "blockData": {"u32": 4}},
                {"name": "consumer", "class": "Consumer", "blockData": {"u32": 5}},
                {"name": "again", "class": "Again", "blockData": {"u32": 6}},
                {"name": "later", "class": "Later", "blockData": {"u32": 7}}],
  "filters": [{"name": "yes", "class": "Filter", "blockData": {"u32": "0x101"}},
              {"name": "no", "class": "Filter", "blockData": {"u32": "0x200"}},
              {"name": "yes2", "class": "Filter", "blockData": {"u32": "0x301"}}],
  "fields": [{"id": 1, "name": "TimeStamp", "type": "0x0001"},
             {"id": 2, "name": "Upid", "type": "0x0002"},
             {"id": 15, "name": "Name", "type": "0xA006"}],
  "events": [{"id": "0x30000001", "name": "A", "attributes": [3, 1],
              "fields": [{"id": 1}, {"id": 2, "flags": 1}]},
             {"id": "0x30000002", "name": "B", "fields": [{"id": 15}]},
             {"id": "0x30000003", "name": "Listed"}]
})json");
    source["routes"] = routes;
    // Members are replaced whole, not merged: an extra "filters" list has to repeat each standard
    // filter that the routes still name.
    for (const auto &item : extra.items()) {
        source[item.key()] = item.value();
    }
    return source;
}

std::string Tags(const std::vector<Delivery> &deliveries)
{
    std::string tags;
    for (const Delivery &delivery : deliveries) {
        tags += (tags.empty() ? "" : " ") + std::to_string(delivery.Tag);
    }
    return tags;
}

void BusFixture::SetUp()
{
    m_Trace.emplace(TRACE_WARNING);
    // Taken before the manager starts, so whatever Start, a build or a throw creates has to be
    // gone again in TearDown.
    m_LiveAtStart = GetLiveObjectCount();
    g_Recorder.Reset();
    ASSERT_EQ(InitializeCallbacks(), STATUS_SUCCESS);
    ASSERT_EQ(m_Real.Start(g_BusTestModule), STATUS_SUCCESS);
}

void BusFixture::TearDown()
{
    // A test may have retired its bus already, so this can be a second call.
    Retire();
    PoolFaults::Reset();
    EXPECT_EQ(m_Real.End(), 0);
    EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
    UninitializeCallbacks();
    m_Trace.reset();
}

STATUS BusFixture::Build(const Json &source)
{
    return BuildFromBlob(Compile(source));
}

STATUS BusFixture::BuildFromBlob(const std::vector<uint8_t> &stored)
{
    STATUS status = m_Real.Prepare(stored);
    EXPECT_EQ(status, STATUS_SUCCESS) << m_Trace->Text();
    // Initialize runs only on a blob that Prepare accepted; otherwise the caller gets Prepare's
    // status.
    return QV_SUCCESS(status) ? m_Real.Initialize() : status;
}

void BusFixture::Retire()
{
    LONG count = m_Real.Retire();
    // A negative count is accepted; from zero up it is the number of references left, which has to
    // be zero.
    if (count >= 0) {
        EXPECT_EQ(count, 0);
    }
}
