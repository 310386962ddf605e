/*
 * Checks that tests leave no objects behind, and makes real tag collections and event records for
 * them. SetUp notes the live object count, and TearDown compares with it after dropping the
 * collections the fixture handed out, so a test must release its events before TearDown begins.
 * The two free makers pass their reference to the caller.
 */
#include "EventTestSupport.h"

#include <cstdio>

#include "ObjectLifetime.h"
#include "Pool.h"
#include "TagSet.h"

void EventRecordTest::SetUp()
{
    TraceLogTest::SetUp();
    m_LiveAtStart = GetLiveObjectCount();
}

void EventRecordTest::TearDown()
{
    // Pool faults that a test set up end before anything is released or counted.
    PoolFaults::Reset();
    for (IObject *collection : m_Collections) {
        EXPECT_EQ(collection->Release(), 0) << "a tag collection reference outlived its event";
    }
    EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
    TraceLogTest::TearDown();
}

std::string EventRecordTest::StatusText(STATUS status)
{
    char text[32];
    std::snprintf(text, sizeof(text), "STATUS=0x%08X", uint32_t(status));
    return text;
}

ITagCollection *EventRecordTest::NewTagCollection()
{
    ITagCollection *collection = MakeTagCollection({0x0001000200000003});
    m_Collections.push_back(collection);
    return collection;
}

ITagCollection *MakeTagCollection(const std::vector<TagValue> &tags)
{
    IObject *object = nullptr;
    EXPECT_EQ(TagSetFactory(nullptr, &object), STATUS_SUCCESS);
    ITagSet *set = nullptr;
    EXPECT_EQ(QueryInterfaceAs(object, &set), STATUS_SUCCESS);
    // The set pointer has its own reference from the query, so the factory's can go.
    object->Release();
    std::vector<const TagValue *> pointers;
    for (const TagValue &tag : tags) {
        pointers.push_back(&tag);
    }
    EXPECT_EQ(set->PopulateByArray(pointers.data(), uint32_t(pointers.size())), STATUS_SUCCESS);
    ITagCollection *collection = nullptr;
    EXPECT_EQ(set->ProduceTagCollection(false, &collection), STATUS_SUCCESS);
    set->Release();
    return collection;
}

IEvent *PopulatedEvent(IEventBus *bus, uint32_t eventId, const FieldPair *fields)
{
    IEvent *event = nullptr;
    EXPECT_EQ(MakePopulatedEvent(nullptr, bus, eventId, fields, &event), STATUS_SUCCESS);
    return event;
}

std::vector<IEvent *> DeliverEvent(StandInBus &bus, IActor *actor, IEvent *event)
{
    const size_t before = bus.ThrownSoFar().size();
    if (event != nullptr) {
        DispatchContext dispatch = {&bus, nullptr};
        actor->ProcessEvent(&dispatch, event, 0);
        event->Release();
    }
    std::vector<IEvent *> thrown;
    for (const StandInBus::Thrown &item : bus.ThrownSoFar()) {
        thrown.push_back(item.Event);
    }
    // The bus keeps earlier throws too, so they are cut off: with two thrown before the call and
    // one during it, only index 2 is returned. The returned events carry no added reference.
    return std::vector<IEvent *>(thrown.begin() + ptrdiff_t(before), thrown.end());
}
