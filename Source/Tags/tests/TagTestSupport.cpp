/*
 * Builds tag sets and collections for the tests and checks that each test gives back what it took.
 * SetUp records the live object count and starts watching two pool tags; NewSet and Collection
 * hand their references to m_Objects, and TearDown releases these before it compares the counts.
 * The remaining helpers change a set or read it back through a short-lived collection.
 */
#include "TagTestSupport.h"

namespace {
const uint32_t WATCHED_TAGS[] = {Tags::POOL_TAG_BITMAP, Tags::POOL_TAG_ARRAY};
}

// The pointers refer into the caller's vector, so it must stay alive and unresized while they are
// in use.
std::vector<const TagValue *> Pointers(const std::vector<TagValue> &tags)
{
    std::vector<const TagValue *> pointers;
    for (const TagValue &tag : tags) {
        pointers.push_back(&tag);
    }
    return pointers;
}

void TagTest::SetUp()
{
    // Objects that already exist are part of the baseline, so only those the test leaves behind
    // count as leaks.
    m_LiveAtStart = GetLiveObjectCount();
    for (uint32_t tag : WATCHED_TAGS) {
        ASSERT_TRUE(PoolTagCounts::Watch(tag));
    }
}

void TagTest::TearDown()
{
    PoolFaults::Reset();
    // Releases run newest first, so a collection goes before the set it was made from.
    for (auto it = m_Objects.rbegin(); it != m_Objects.rend(); ++it) {
        (*it)->Release();
    }
    for (uint32_t tag : WATCHED_TAGS) {
        EXPECT_EQ(PoolTagCounts::Outstanding(tag), 0)
            << "blocks of tag " << std::hex << tag << " outlived the test";
    }
    PoolTagCounts::Reset();
    EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
}

ITagSet *TagTest::NewSet(std::vector<TagValue> tags)
{
    IObject *object = nullptr;
    EXPECT_EQ(TagSetFactory(nullptr, &object), STATUS_SUCCESS);
    ITagSet *set = nullptr;
    EXPECT_EQ(QueryInterfaceAs(object, &set), STATUS_SUCCESS);
    // The set pointer holds its own reference from the query, so the factory's can go.
    object->Release();
    Keep(set);
    if (!tags.empty()) {
        EXPECT_EQ(Add(set, tags), STATUS_SUCCESS);
    }
    return set;
}

ITagCollection *TagTest::Collection(ITagSet *set, bool share)
{
    ITagCollection *collection = nullptr;
    EXPECT_EQ(set->ProduceTagCollection(share, &collection), STATUS_SUCCESS);
    Keep(collection);
    return collection;
}

std::vector<TagValue> TagTest::Enumerate(ITagCollection *collection, uint32_t flags)
{
    std::vector<TagValue> tags;
    TagEnumerationContext context{};
    uint32_t length = sizeof(TagValue);
    TagValue tag = 0;
    // The context carries the position from call to call, so the same one must be passed
    // throughout.
    STATUS status = collection->GetFirstTag(flags, &context, &length, &tag);
    while (status == STATUS_SUCCESS) {
        tags.push_back(tag);
        status = collection->GetNextTag(&context, &length, &tag);
    }
    // The loop stops at any other status; this tells a normal end from an error halfway through.
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    return tags;
}

std::vector<TagValue> TagTest::Members(ITagSet *set)
{
    ITagCollection *collection = nullptr;
    EXPECT_EQ(set->ProduceTagCollection(true, &collection), STATUS_SUCCESS);
    std::vector<TagValue> tags = Enumerate(collection);
    // Released here rather than kept, so reading a set leaves no collection alive during the rest
    // of the test.
    collection->Release();
    return tags;
}

uint32_t TagTest::Count(ITagSet *set)
{
    ITagCollection *collection = nullptr;
    EXPECT_EQ(set->ProduceTagCollection(true, &collection), STATUS_SUCCESS);
    uint32_t count = 0;
    EXPECT_EQ(collection->GetTagCount(&count), STATUS_SUCCESS);
    collection->Release();
    return count;
}

STATUS TagTest::Add(ITagSet *set, std::vector<TagValue> tags)
{
    std::vector<const TagValue *> pointers = Pointers(tags);
    return set->PopulateByArray(pointers.data(), uint32_t(pointers.size()));
}

void TagTest::Remove(ITagSet *set, std::vector<TagValue> tags)
{
    // The tags parameter is a local copy that outlives the call, which keeps the pointers valid.
    std::vector<const TagValue *> pointers = Pointers(tags);
    set->RemoveArray(pointers.data(), uint32_t(pointers.size()));
}
