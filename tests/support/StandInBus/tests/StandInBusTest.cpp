// The stand-in bus against the real one: the same throws, with the same status and the same
// reference left to the caller afterwards; and what the stand-in keeps and answers.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "ComponentFactory.h"
#include "EventBus.h"
#include "ObjectLifetime.h"
#include "QvCallbacks.h"
#include "RealBus.h"
#include "StandInBus.h"
#include "TraceLogCapture.h"

namespace {

constexpr uint32_t EVENT_ROUTED = 0x30000001;
constexpr uint32_t EVENT_LISTED = 0x30000002; // in the manifest, routed nowhere

// An event without fields that begins with one reference. Marshal succeeds, so an asynchronous
// throw is not turned away at that step.
class CountedEvent : public Implements<IEvent> {
public:
    explicit CountedEvent(uint32_t eventId) : ObjectBase(nullptr), m_EventId(eventId) {}
    uint32_t GetEventId() override { return m_EventId; }
    const void *GetFieldPointer(uint32_t) override { return nullptr; }
    STATUS Marshal() override { return STATUS_SUCCESS; }
    bool IsPopulated() override { return false; }

private:
    uint32_t m_EventId;
};

const ClassTableRow SINK_CLASSES[] = {
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_TEST_RECEIVER, 0, PlainFactory<TestReceiver>},
    {CLSID_TEST_PASS_FILTER, 0, PlainFactory<PassFilter>},
};

// One event goes through the filter to the receiver, the other has a type but no route. The
// table-form test repeats these fields and types by hand, so a change here has to be made there as
// well.
Json SinkSource()
{
    return Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {"EventBus": "0x000003EC", "Sink": "0x04000B01", "Pass": "0x02000B02"},
  "modules": [{"name": "tavrin-sensor", "kind": 1, "classes": ["EventBus", "Sink", "Pass"]}],
  "receivers": [{"name": "sink", "class": "Sink"}],
  "filters": [{"name": "pass", "class": "Pass"}],
  "fields": [{"id": 1, "name": "TimeStamp", "type": "0x0001"},
             {"id": 10, "name": "Count", "type": "0x0003"}],
  "events": [{"id": "0x30000001", "name": "Routed", "attributes": [3, 1],
              "fields": [{"id": 1}, {"id": 10, "flags": 1}]},
             {"id": "0x30000002", "name": "Listed"}],
  "routes": {"Routed": [{"filter": "pass", "pass": [{"sync": "sink"}]}]}
})json");
}

enum class Call { Throw, Immediate, Async };

struct ThrowCase {
    const char *Name;
    Call How;
    uint32_t EventId;
    uint32_t Queue;
    // Compared by the caller; ThrowKeepingOne itself never reads it.
    STATUS Expected; // the real bus's answer
};

// Throws a new event the caller keeps a second reference on; once the bus is done with it the
// caller's reference must be the only one left.
STATUS ThrowKeepingOne(IEventBus *bus, const ThrowCase &c, CountedEvent **event)
{
    *event = new CountedEvent(c.EventId);
    (*event)->AddRef();
    // The event now has two references: the throw consumes one, whatever its status, and the
    // caller keeps the other.
    switch (c.How) {
    case Call::Throw:
        return bus->QVThrow(*event);
    case Call::Immediate:
        return bus->ThrowImmediate(*event);
    case Call::Async:
        break;
    }
    // Only this form uses the case's queue.
    return bus->QVAsyncEventThrow(*event, c.Queue);
}

// The queues hand the event over on their own threads.
LONG SettledCount(IObject *object)
{
    // The deadline turns a reference that is never given back into a count of 2 after five seconds
    // instead of an endless wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (object->GetRefCount() != 1 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return object->GetRefCount();
}

// Both buses must give the same status for each case. Queue 2 is the first index past the two
// queues, and the id 0 case uses a valid queue so that the id alone is at fault.
const ThrowCase THROW_CASES[] = {
    {"QVThrow, routed", Call::Throw, EVENT_ROUTED, 0, STATUS_SUCCESS},
    {"ThrowImmediate, routed", Call::Immediate, EVENT_ROUTED, 0, STATUS_SUCCESS},
    {"QVAsyncEventThrow, queue 0", Call::Async, EVENT_ROUTED, 0, STATUS_SUCCESS},
    {"QVAsyncEventThrow, queue 1", Call::Async, EVENT_ROUTED, 1, STATUS_SUCCESS},
    {"QVAsyncEventThrow, no such queue", Call::Async, EVENT_ROUTED, 2, STATUS_INVALID_PARAMETER_2},
    {"QVAsyncEventThrow, event id 0", Call::Async, 0, 0, STATUS_QV_INVALID_EVENT_ID},
};

// Surrounds each test with a trace capture, initialized callbacks and a count of live objects.
// TearDown ends the real bus before it compares the count, then undoes the set-up in reverse
// order.
class StandInBusContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Trace.emplace(TRACE_CRITICAL);
        // Taken before the callbacks are initialized and compared before they are uninitialized,
        // so an object the initialization left alive would show as a difference.
        m_LiveAtStart = GetLiveObjectCount();
        ASSERT_EQ(InitializeCallbacks(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (m_Real.Manager() != nullptr) {
            EXPECT_EQ(m_Real.End(), 0);
        }
        // The deliveries are global: clearing them keeps them out of the next test, and doing so
        // before the count leaves out anything they might hold.
        g_Deliveries.Clear();
        // An expectation rather than an assertion, so the callbacks and the trace are still taken
        // down when it fails.
        EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
        UninitializeCallbacks();
        m_Trace.reset();
    }

    // Optional so that the capture begins in SetUp and ends as TearDown's last step.
    std::optional<TraceLogCapture> m_Trace;
    int32_t m_LiveAtStart = 0;
    RealBus m_Real;
};

TEST_F(StandInBusContract, EveryThrowTakesOverTheCallersReferenceAsTheRealBusDoes)
{
    ASSERT_EQ(m_Real.Start(TestModule<SINK_CLASSES>()), STATUS_SUCCESS);
    ASSERT_EQ(m_Real.Build(SinkSource()), STATUS_SUCCESS);
    ASSERT_EQ(m_Real.Activate(), STATUS_SUCCESS);
    // On the heap, so that the final Release can show that no throw left a reference on the bus
    // itself.
    auto *standIn = new StandInBus(SinkSource());
    // The default outcome, Refuse, would answer STATUS_NOT_IMPLEMENTED where the table expects
    // success.
    standIn->SetOutcome(StandInBus::ThrowOutcome::Drop);
    for (const ThrowCase &c : THROW_CASES) {
        SCOPED_TRACE(c.Name);
        for (IEventBus *bus : {m_Real.Bus(), static_cast<IEventBus *>(standIn)}) {
            CountedEvent *event = nullptr;
            EXPECT_EQ(ThrowKeepingOne(bus, c, &event), c.Expected) << (bus == standIn ? "stand-in" : "real");
            EXPECT_EQ(SettledCount(event), 1) << (bus == standIn ? "stand-in" : "real");
            EXPECT_EQ(event->Release(), 0);
        }
    }
    EXPECT_EQ(standIn->Release(), 0);
}

TEST_F(StandInBusContract, KeptThrowsHoldTheHandedReferenceUntilReleased)
{
    StandInBus bus(SinkSource());
    bus.KeepThrows();
    CountedEvent *event = nullptr;
    ASSERT_EQ(ThrowKeepingOne(&bus, {"kept", Call::Immediate, EVENT_ROUTED, 0, STATUS_SUCCESS}, &event),
              STATUS_SUCCESS);
    EXPECT_EQ(event->GetRefCount(), 2);
    ASSERT_EQ(bus.ThrownSoFar().size(), 1u);
    EXPECT_EQ(bus.ThrownSoFar()[0].Form, StandInBus::ThrowForm::Immediate);
    EXPECT_EQ(bus.ThrownWithId(EVENT_ROUTED), std::vector<IEvent *>{event});
    // Empties the list as well, so the bus's destructor does not release the event again after the
    // test has let it go.
    bus.ReleaseThrown();
    EXPECT_EQ(event->GetRefCount(), 1);
    EXPECT_EQ(event->Release(), 0);
}

TEST_F(StandInBusContract, ARefusedThrowReleasesTheEventAndFails)
{
    // No outcome is set, so this also covers Refuse as the default.
    StandInBus bus(SinkSource());
    CountedEvent *event = nullptr;
    // The success status in the braces only fills the structure; the expected answer is the one
    // given to the macro.
    EXPECT_EQ(ThrowKeepingOne(&bus, {"refused", Call::Throw, EVENT_ROUTED, 0, STATUS_SUCCESS}, &event),
              STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(event->GetRefCount(), 1);
    EXPECT_EQ(event->Release(), 0);
    EXPECT_TRUE(bus.ThrownSoFar().empty());
}

TEST_F(StandInBusContract, ManifestAnswersMatchTheRealBusInBothForms)
{
    ASSERT_EQ(m_Real.Start(TestModule<SINK_CLASSES>()), STATUS_SUCCESS);
    // Look-ups need the built manifest but no throw happens here, so the bus is not activated.
    ASSERT_EQ(m_Real.Build(SinkSource()), STATUS_SUCCESS);
    StandInBus compiled(SinkSource());
    StandInBus tables;
    tables.AddField(1, 0x0001, WIRE_VARINT);
    // Grows the table to 11 entries, which leaves id 90 outside it.
    tables.AddField(10, 0x0003, WIRE_VARINT);
    tables.AddEventType(EVENT_ROUTED, {FieldEntry(1, 1), FieldEntry(10, 2, EVENT_FIELD_OPTIONAL)});
    // A known type with an empty list, which is a different case from an id the manifest lacks.
    tables.AddEventType(EVENT_LISTED, {});
    // Serves only to give IsOptionalField an event id; it is never thrown.
    CountedEvent *event = new CountedEvent(EVENT_ROUTED);
    for (IEventBus *bus : {static_cast<IEventBus *>(&compiled), static_cast<IEventBus *>(&tables)}) {
        // Id 90 is defined in neither source, so the answers for an unknown field are compared
        // too. Both outputs start at 0 and also match if a failed call leaves them alone.
        for (uint32_t fieldId : {1u, 10u, 90u}) {
            uint16_t real = 0, standIn = 0;
            EXPECT_EQ(bus->GetFieldTypeByFieldId(fieldId, &standIn),
                      m_Real.Bus()->GetFieldTypeByFieldId(fieldId, &real));
            EXPECT_EQ(standIn, real) << fieldId;
            uint32_t realSize = 0, standInSize = 0;
            EXPECT_EQ(bus->GetFieldSizeByFieldId(fieldId, &standInSize),
                      m_Real.Bus()->GetFieldSizeByFieldId(fieldId, &realSize));
            EXPECT_EQ(standInSize, realSize) << fieldId;
            EXPECT_EQ(bus->IsOptionalField(event, fieldId), m_Real.Bus()->IsOptionalField(event, fieldId));
        }
        for (uint32_t eventId : {EVENT_ROUTED, EVENT_LISTED, 0x30000099u}) {
            uint16_t realCount = 0, standInCount = 0;
            const EventFieldEntry *realFields = nullptr, *standInFields = nullptr;
            EXPECT_EQ(bus->GetEventTypeData(eventId, &standInCount, &standInFields),
                      m_Real.Bus()->GetEventTypeData(eventId, &realCount, &realFields));
            // The field pointers lead into separate manifests and would differ even for equal
            // lists, so the counts are compared.
            EXPECT_EQ(standInCount, realCount) << std::hex << eventId;
        }
    }
    EXPECT_EQ(event->Release(), 0);
}

TEST_F(StandInBusContract, ConfigurationIsHandedOutAsTheRealBusHandsOutItsBlob)
{
    ASSERT_EQ(m_Real.Start(TestModule<SINK_CLASSES>()), STATUS_SUCCESS);
    // Prepare and Initialize are called separately here, so that the bus can be asked in between.
    ASSERT_EQ(m_Real.Prepare(CompileSample(SinkSource())), STATUS_SUCCESS);
    IEventBusConfiguration *real = nullptr;
    ASSERT_EQ(QueryInterfaceAs(m_Real.Bus(), &real), STATUS_SUCCESS);
    // Starting from a non-null pointer and a size of 1 shows that the failing call really writes
    // null and 0.
    const void *blob = &blob;
    uint32_t size = 1;
    EXPECT_EQ(real->GetConfigurationBlob(&blob, &size), STATUS_NOT_FOUND) << "before the bus is built";
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(m_Real.Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(real->GetConfigurationBlob(&blob, &size), STATUS_SUCCESS);
    // The same address, so the bus hands out the blob itself and not a copy.
    EXPECT_EQ(blob, m_Real.Blob());
    EXPECT_EQ(size, GetConfigHeader(m_Real.Blob())->TotalSize);
    // Gives back the reference that came with the queried interface.
    real->Release();

    StandInBus compiled(SinkSource());
    uint32_t compiledSize = 0;
    ASSERT_EQ(compiled.GetConfigurationBlob(&blob, &compiledSize), STATUS_SUCCESS);
    // The two blobs were compiled separately, so their sizes can be compared but not their
    // addresses.
    EXPECT_EQ(compiledSize, size);
    // The manifest inside the blob handed out is the very object the look-ups use.
    EXPECT_EQ(&GetConfigRoot(blob)->Manifest, &compiled.Manifest());

    StandInBus tables;
    // Both variables still hold values from the calls above, so the checks below show they were
    // overwritten.
    EXPECT_EQ(tables.GetConfigurationBlob(&blob, &size), STATUS_NOT_FOUND);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(size, 0u);
}

} // namespace
