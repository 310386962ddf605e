// The tag cache on its own: what it keeps, in which order it lets entries go, and that a key is its
// collection, attribute, index bytes and index length.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ISituationalModelQuery.h"
#include "SMCache.h"
#include "TagSet.h"

namespace {

const GUID COLLECTION = {0x5ad0e000, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x10}};
const GUID OTHER_ATTRIBUTE = {0x5ad0e000, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xa1}};

// Builds the key for an 8-byte index, so different numbers give different keys. The check is an
// EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
SMCacheKey KeyOf(uint64_t index)
{
    SMCacheKey key;
    EXPECT_TRUE(SMCache::MakeKey(COLLECTION, TAGS_ATTRIBUTE_ID, &index, sizeof(index), &key));
    return key;
}

class SMCacheTest : public ::testing::Test {
protected:
    // The count is taken before a test creates its objects, so in TearDown a higher count means
    // that a reference was kept somewhere.
    void SetUp() override { m_Live = GetLiveObjectCount(); }
    void TearDown() override
    {
        // The test's own references go first, then the cache with the ones it still holds. Only
        // after both can the live count be back at its starting value, so the comparison must stay
        // last.
        for (ITagCollection *collection : m_Collections) {
            collection->Release();
        }
        m_Cache.reset();
        EXPECT_EQ(GetLiveObjectCount(), m_Live);
    }

    // A collection with one reference that the test drops at its end.
    ITagCollection *Collection()
    {
        // The factory and the interface query each give a reference, so both object and set are
        // released here. The collection is recorded in m_Collections, and callers must not release
        // it themselves.
        IObject *object = nullptr;
        EXPECT_EQ(TagSetFactory(nullptr, &object), STATUS_SUCCESS);
        ITagSet *set = nullptr;
        EXPECT_EQ(QueryInterfaceAs(object, &set), STATUS_SUCCESS);
        object->Release();
        ITagCollection *collection = nullptr;
        EXPECT_EQ(set->ProduceTagCollection(false, &collection), STATUS_SUCCESS);
        set->Release();
        m_Collections.push_back(collection);
        return collection;
    }

    // What a lookup answers: the collection (null for an absent record), or the miss status.
    STATUS Look(uint64_t index, ITagCollection **found)
    {
        // The reference from the lookup is dropped at once, so the pointer serves only for
        // comparison. It stays valid because m_Collections still holds the collection. *found is
        // read after a miss too, so it has to be null then.
        STATUS status = m_Cache->Lookup(KeyOf(index), found);
        if (*found != nullptr) {
            (*found)->Release();
        }
        return status;
    }

    // Held by pointer so that TearDown can destroy the cache before it compares the live counts.
    std::unique_ptr<SMCache> m_Cache = std::make_unique<SMCache>();
    std::vector<ITagCollection *> m_Collections;
    int32_t m_Live = 0;
};

TEST_F(SMCacheTest, KeepsOnlyTagSetsOfShortIndexValues)
{
    uint8_t index[40] = {};
    SMCacheKey key;
    // 32 bytes is the longest index accepted and 33 the first refused. The 8-byte case has a good
    // length, so only its attribute can be the reason for the refusal.
    EXPECT_TRUE(SMCache::MakeKey(COLLECTION, TAGS_ATTRIBUTE_ID, index, 32, &key));
    EXPECT_FALSE(SMCache::MakeKey(COLLECTION, TAGS_ATTRIBUTE_ID, index, 33, &key));
    EXPECT_FALSE(SMCache::MakeKey(COLLECTION, OTHER_ATTRIBUTE, index, 8, &key));
}

TEST_F(SMCacheTest, AnswersStoredCollectionsAndAbsentRecords)
{
    ITagCollection *tags = Collection();
    m_Cache->Insert(KeyOf(1), tags);
    // A null collection is stored as an answer of its own: looking up key 2 succeeds with null,
    // while key 3, never stored, gives the miss status.
    m_Cache->Insert(KeyOf(2), nullptr);
    ITagCollection *found = nullptr;
    EXPECT_EQ(Look(1, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, tags);
    EXPECT_EQ(Look(2, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(Look(3, &found), STATUS_OBJECT_NAME_NOT_FOUND);
    // The cache holds a reference of its own, and a lookup hands out another.
    EXPECT_EQ(tags->GetRefCount(), 2);
    ITagCollection *held = nullptr;
    ASSERT_EQ(m_Cache->Lookup(KeyOf(1), &held), STATUS_SUCCESS);
    EXPECT_EQ(tags->GetRefCount(), 3);
    held->Release();
}

TEST_F(SMCacheTest, TheIndexLengthIsPartOfTheKey)
{
    // The longer index is the shorter one plus a zero byte. If keys were compared as zero-padded
    // bytes without the length, the two would be equal.
    const uint8_t shortIndex[2] = {'a', 'b'};
    const uint8_t longIndex[3] = {'a', 'b', 0};
    SMCacheKey stored, other;
    ASSERT_TRUE(SMCache::MakeKey(COLLECTION, TAGS_ATTRIBUTE_ID, shortIndex, 2, &stored));
    ASSERT_TRUE(SMCache::MakeKey(COLLECTION, TAGS_ATTRIBUTE_ID, longIndex, 3, &other));
    m_Cache->Insert(stored, Collection());
    ITagCollection *found = nullptr;
    EXPECT_EQ(m_Cache->Lookup(other, &found), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
}

TEST_F(SMCacheTest, The129thKeyEvictsTheOneStoredLongestAgoEvenAfterALookup)
{
    for (uint64_t index = 0; index < SM_CACHE_ENTRIES; index++) {
        m_Cache->Insert(KeyOf(index), nullptr);
    }
    ITagCollection *found = nullptr;
    ASSERT_EQ(Look(0, &found), STATUS_SUCCESS); // a lookup does not make it recent
    // Keys 0 to SM_CACHE_ENTRIES - 1 fill the cache, so one more key has to push one out. The loop
    // below shows that key 0 was the only one lost.
    m_Cache->Insert(KeyOf(1000), nullptr);
    EXPECT_EQ(Look(0, &found), STATUS_OBJECT_NAME_NOT_FOUND);
    for (uint64_t index = 1; index < SM_CACHE_ENTRIES; index++) {
        EXPECT_EQ(Look(index, &found), STATUS_SUCCESS) << index;
    }
    EXPECT_EQ(Look(1000, &found), STATUS_SUCCESS);
    EXPECT_EQ(m_Cache->ValidCount(), SM_CACHE_ENTRIES);
}

TEST_F(SMCacheTest, StoringAKeyAgainMakesItTheNewestAndReleasesTheOldCollection)
{
    ITagCollection *first = Collection();
    ITagCollection *second = Collection();
    m_Cache->Insert(KeyOf(0), first);
    for (uint64_t index = 1; index < SM_CACHE_ENTRIES; index++) {
        m_Cache->Insert(KeyOf(index), nullptr);
    }
    m_Cache->Insert(KeyOf(0), second);
    // The count falls from 2 to 1: the cache gave up its reference when the key was stored again,
    // and the test's own remains.
    EXPECT_EQ(first->GetRefCount(), 1);
    m_Cache->Insert(KeyOf(1000), nullptr); // key 1 is now the oldest
    ITagCollection *found = nullptr;
    EXPECT_EQ(Look(1, &found), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Look(0, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, second);
}

TEST_F(SMCacheTest, AnInvalidatedEntryIsReusedBeforeAnyValidOne)
{
    ITagCollection *tags = Collection();
    for (uint64_t index = 0; index < SM_CACHE_ENTRIES; index++) {
        // Key 5 is neither oldest nor newest, so its reuse cannot be mistaken for eviction by age.
        // It alone has a collection, whose count shows that invalidating releases it.
        m_Cache->Insert(KeyOf(index), index == 5 ? tags : nullptr);
    }
    m_Cache->Invalidate(KeyOf(5));
    EXPECT_EQ(tags->GetRefCount(), 1);
    ITagCollection *found = nullptr;
    EXPECT_EQ(Look(5, &found), STATUS_OBJECT_NAME_NOT_FOUND);
    m_Cache->Insert(KeyOf(1000), nullptr);
    // Nothing valid was evicted: the invalidated entry took the new key.
    EXPECT_EQ(Look(0, &found), STATUS_SUCCESS);
    EXPECT_EQ(m_Cache->ValidCount(), SM_CACHE_ENTRIES);
    // With the freed entry taken by key 1000 the cache is full again, so this insert evicts by age
    // and key 0 goes.
    m_Cache->Insert(KeyOf(1001), nullptr);
    EXPECT_EQ(Look(0, &found), STATUS_OBJECT_NAME_NOT_FOUND);
}

} // namespace
