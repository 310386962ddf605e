// What the bus answers about events and fields, and its two asynchronous queues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BusFixture.h"
#include "EventManifest.h"
#include "QvRwLock.h"

namespace {
// Gives each event one synchronous receiver: A reaches r1 through a filter that passes, B reaches
// r2 through the fail branch of one that does not. EVENT_LISTED keeps no route items.
class BusQueries : public BusFixture {
protected:
    void SetUp() override
    {
        // The base has to run first, since it starts the component manager that Build works on.
        BusFixture::SetUp();
        ASSERT_EQ(Build(BusSource(Json::parse(R"({"A": [{"filter": "yes", "pass": [{"sync": "r1"}]}],
                                                  "B": [{"filter": "no", "fail": [{"sync": "r2"}]}]})"))),
                  STATUS_SUCCESS)
            << m_Trace->Text();
    }
};

TEST_F(BusQueries, IsEventNeeded)
{
    EXPECT_EQ(Bus()->IsEventNeeded(EVENT_A), STATUS_QV_EVENT_ROUTED);
    EXPECT_EQ(Bus()->IsEventNeeded(EVENT_B), STATUS_QV_EVENT_ROUTED);
    // The count before the call is the reference: a listed event leaves it unchanged, while the
    // unknown id further down adds its line.
    size_t lines = m_Trace->Messages().size();
    EXPECT_EQ(Bus()->IsEventNeeded(EVENT_LISTED), STATUS_QV_EVENT_NOT_ROUTED);
    EXPECT_EQ(m_Trace->Messages().size(), lines) << "a listed id without route items logs nothing";
    EXPECT_EQ(Bus()->IsEventNeeded(EVENT_UNKNOWN), STATUS_QV_EVENT_NOT_ROUTED);
    EXPECT_EQ(m_Trace->Count("EventId not found in event list for QVThrow: 0x3000ffff"), 1u)
        << m_Trace->Text();
}

TEST_F(BusQueries, EventTypesAndFieldsComeFromTheManifest)
{
    uint16_t count = 0;
    const EventFieldEntry *fields = nullptr;
    ASSERT_EQ(Bus()->GetEventTypeData(EVENT_A, &count, &fields), STATUS_SUCCESS);
    ASSERT_EQ(count, 2);
    // Fields keep the order of the source: A lists ids 1 and 2, so index 1 holds id 2.
    EXPECT_EQ(fields[1].FieldId, 2);
    EXPECT_EQ(Bus()->GetEventTypeData(EVENT_UNKNOWN, &count, &fields), STATUS_NOT_FOUND);

    uint8_t a = 0, b = 0;
    ASSERT_EQ(Bus()->GetEventTypeAttributes(EVENT_A, &a, &b), STATUS_SUCCESS);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(Bus()->GetEventTypeAttributes(EVENT_UNKNOWN, &a, &b), STATUS_NOT_FOUND);

    const FIELD_DATA *name = Bus()->GetFieldData(15);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->FieldType, 0xA006);
    EXPECT_EQ(Bus()->GetFieldData(0), nullptr);
    EXPECT_EQ(m_Trace->Count("Bad field ID in GetFieldData: 0"), 1u);

    // A starting value that is not the expected answer, so an output left unwritten fails the
    // test.
    uint32_t size = 99;
    EXPECT_EQ(Bus()->GetFieldSizeByFieldId(15, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(Bus()->GetBaseFieldTypeSize(0x0003), 4u);
    uint16_t type = 0;
    EXPECT_EQ(Bus()->GetFieldTypeByFieldId(1, &type), STATUS_SUCCESS);
    EXPECT_EQ(type, 1);
    // The output is written on failure too: type still holds 1 from the call before and becomes
    // FIELD_TYPE_UNKNOWN.
    EXPECT_EQ(Bus()->GetFieldTypeByFieldId(0x7000, &type), STATUS_QV_UNSUPPORTED_LENGTH);
    EXPECT_EQ(type, FIELD_TYPE_UNKNOWN);
    EXPECT_EQ(m_Trace->Count("Could not get manifest field data from event bus"), 1u) << m_Trace->Text();
}

TEST_F(BusQueries, OptionalFieldsAreThoseTheEventTypeFlags)
{
    TestEvent a(EVENT_A), listed(EVENT_LISTED), unknown(EVENT_UNKNOWN);
    // In event A field 2 carries flags 1 and field 1 carries none; field 15 exists in the manifest
    // but belongs to event B, so it is not optional here.
    EXPECT_EQ(Bus()->IsOptionalField(&a, 2), 1);
    EXPECT_EQ(Bus()->IsOptionalField(&a, 1), 0);
    EXPECT_EQ(Bus()->IsOptionalField(&a, 15), 0);
    EXPECT_EQ(Bus()->IsOptionalField(&listed, 1), 0);
    // A position of 0 means that the newest line begins with this text. The listed event has no
    // fields, whereas the unknown one below fails its lookup with STATUS_NOT_FOUND, 0xC0000225.
    EXPECT_EQ(m_Trace->Messages().back().find("NULL/empty field data for event "), 0u) << m_Trace->Text();
    EXPECT_EQ(Bus()->IsOptionalField(&unknown, 1), 0);
    EXPECT_NE(m_Trace->Messages().back().find(": STATUS=0xC0000225"), std::string::npos) << m_Trace->Text();
    // The stack events are never released through the bus.
    EXPECT_EQ(a.GetRefCount(), 1);
}

TEST_F(BusQueries, AsyncQueuesRethrowInOrderOnTheirOwnThread)
{
    uint64_t self = uint64_t(QvCurrentThreadId());
    for (uint32_t i = 0; i < 50; i++) {
        // The parity of i picks both the event and the queue: even numbers are A on queue 0, odd
        // ones B on queue 1. The event id of a delivery therefore tells which queue carried it.
        auto *event = new TestEvent(i % 2 == 0 ? EVENT_A : EVENT_B, i);
        ASSERT_EQ(Bus()->QVAsyncEventThrow(event, i % 2), STATUS_SUCCESS);
    }
    ASSERT_TRUE(g_Recorder.WaitFor(50));
    // The next sequence expected per queue: 0, 2, 4 up to 48 on the first and 1, 3, 5 up to 49 on
    // the second. Deliveries of the two queues may interleave freely.
    uint32_t next[2] = {0, 1};
    uint64_t thread[2] = {0, 0};
    for (const Delivery &d : g_Recorder.Snapshot()) {
        uint32_t queue = d.EventId == EVENT_A ? 0 : 1;
        EXPECT_EQ(d.Sequence, next[queue]) << "queue " << queue << " keeps its order";
        next[queue] += 2;
        EXPECT_NE(d.Thread, self);
        // Zero stands for no thread seen yet; after the first delivery the queue has to stay on
        // that thread.
        EXPECT_TRUE(thread[queue] == 0 || thread[queue] == d.Thread);
        thread[queue] = d.Thread;
        // The queue thread throws the event anew, so its synchronous receiver runs inside a throw.
        EXPECT_EQ(d.InThrow, 1);
    }
    EXPECT_NE(thread[0], thread[1]);
}

TEST_F(BusQueries, AsyncQueueFailuresReleaseTheEvent)
{
    // First, while the queue-item lookaside holds no block yet.
    PoolFaults::FailTag(PoolTag("QVqe"));
    // Ownership of the new event passes to the bus even when the call fails, so the test keeps no
    // pointer and never releases it.
    EXPECT_EQ(Bus()->QVAsyncEventThrow(new TestEvent(EVENT_A), 0), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    EXPECT_EQ(m_Trace->Count("Allocation failed 0: STATUS=0xC000009A"), 1u) << m_Trace->Text();
    EXPECT_EQ(Bus()->QVAsyncEventThrow(new TestEvent(0), 0), STATUS_QV_INVALID_EVENT_ID);
    EXPECT_EQ(m_Trace->Count("Event has invalid ID (0)"), 1u);
    // Makes TestEvent::Marshal fail. It is set back before the last call, so that one can fail
    // only for its queue number: 0 and 1 exist, 2 does not.
    g_Recorder.MarshalStatus = STATUS_QV_INVALID_CONTENT;
    EXPECT_EQ(Bus()->QVAsyncEventThrow(new TestEvent(EVENT_A), 1), STATUS_QV_INVALID_CONTENT);
    EXPECT_EQ(m_Trace->Count("Error marshaling event 1: STATUS=0xE0000002"), 1u) << m_Trace->Text();
    g_Recorder.MarshalStatus = STATUS_SUCCESS;
    EXPECT_EQ(Bus()->QVAsyncEventThrow(new TestEvent(EVENT_A), 2), STATUS_INVALID_PARAMETER_2);
    EXPECT_TRUE(g_Recorder.Snapshot().empty());
    // The fixture checks that every event was released.
}

TEST_F(BusQueries, DeferredDispatchAllocationFailureDropsOnlyThatDispatch)
{
    // SetUp has already built a bus; it goes first so that Build can put one with a deferred
    // dispatch in its place.
    Retire();
    ASSERT_EQ(Build(BusSource(Json::parse(
                  R"({"A": [{"filter": "yes", "pass": [{"deferred": "r1"}, {"sync": "r2"}]}]})"))),
              STATUS_SUCCESS);
    PoolFaults::FailTag(PoolTag("QVqe"));
    EXPECT_EQ(Throw(EVENT_A), STATUS_SUCCESS);
    PoolFaults::Reset();
    // No wait is needed, since r2 ran on this thread before Throw returned. The deferred r1 comes
    // first in the route, so its failed allocation did not stop the items after it.
    EXPECT_EQ(Tags(g_Recorder.Snapshot()), "2");
    EXPECT_EQ(m_Trace->Count("Couldn't allocate deferred dispatch!"), 1u) << m_Trace->Text();
}
} // namespace
