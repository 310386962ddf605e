/*
 * Leak checks and helpers for event record tests. SetUp notes the live object count,
 * NewTagCollection keeps what it makes in m_Collections, and TearDown releases those before
 * comparing the count.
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
    PoolFaults::Reset();
    for (IObject *collection : m_Collections) {
        // Zero means the fixture held the last reference; a higher result shows that something
        // else still holds the collection.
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
    IObject *object = nullptr;
    EXPECT_EQ(TagSetFactory(nullptr, &object), STATUS_SUCCESS);
    ITagSet *set = nullptr;
    EXPECT_EQ(QueryInterfaceAs(object, &set), STATUS_SUCCESS);
    object->Release();
    const TagValue tag = 0x0001000200000003;
    const TagValue *tags[] = {&tag};
    EXPECT_EQ(set->PopulateByArray(tags, 1), STATUS_SUCCESS);
    ITagCollection *collection = nullptr;
    EXPECT_EQ(set->ProduceTagCollection(false, &collection), STATUS_SUCCESS);
    set->Release();
    // The fixture owns this reference until TearDown, so a test must not release it.
    m_Collections.push_back(collection);
    return collection;
}
