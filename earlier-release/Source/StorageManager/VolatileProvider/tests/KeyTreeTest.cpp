// The key tree: where its locks are, open counts that keep parents, deletion freed by the last
// close, values, enumerations; and the tree under concurrent create, close, delete and enumerate
// (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CountedText.h"
#include "KeyTree.h"
#include "Pool.h"
#include "TraceLogTest.h"
#include "VolatileProvider.h"

namespace {

constexpr uint32_t SUBKEY_TABLE_TAG = PoolTag("ST04");
// A key counts twice under this tag, once for its element and once for its name's copy.
constexpr uint32_t SUBKEY_TAG = PoolTag("ST05");
constexpr uint32_t ENUMERATION_TAG = PoolTag("ST07");
constexpr uint32_t INDEX_TAG = PoolTag("ST08");

// Gives each test a root key of its own, made directly in the key tree and not through a store
// slot.
class KeyTreeTest : public TraceLogTest {
protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        ASSERT_EQ(InitializeVolatileStores(), STATUS_SUCCESS);
        ASSERT_EQ(KeyCreateRoot(1, &m_Root), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // The root goes first, because values left in its tree may use names from the cache that
        // UninitializeVolatileStores destroys.
        KeyFreeRoot(m_Root);
        UninitializeVolatileStores();
        PoolTagCounts::Reset();
        TraceLogTest::TearDown();
    }

    // Returns the key open, whether it was new or already there, so each call needs a KeyClose. On
    // failure the test is marked failed and null comes back.
    VolatileKey *Create(VolatileKey *parent, const std::u16string &name, uint8_t *created = nullptr)
    {
        UNICODE_STRING text = Name(name);
        VolatileKey *key = nullptr;
        uint8_t isNew = 0;
        EXPECT_EQ(KeyCreate(parent, &text, &key, &isNew), STATUS_SUCCESS) << "creating a key";
        if (created != nullptr) {
            *created = isNew;
        }
        return key;
    }

    // Returns the status unchecked, so that tests can look for refusals as well as successes.
    STATUS Open(VolatileKey *parent, const std::u16string &name, VolatileKey **key)
    {
        UNICODE_STRING text = Name(name);
        return KeyOpen(parent, &text, key);
    }

    // The names an enumeration of the key hands out (keys closed again), or the failure.
    std::vector<std::u16string> Enumerate(VolatileKey *key, STATUS *end = nullptr)
    {
        KeyEnumeration *enumeration = nullptr;
        EXPECT_EQ(KeyOpenEnumeration(key, nullptr, 0, &enumeration), STATUS_SUCCESS);
        std::vector<std::u16string> names;
        VolatileKey *found = nullptr;
        STATUS status;
        // Any failure ends the loop, not just the end of the subkeys. A caller that must tell
        // STATUS_NOT_FOUND from STATUS_KEY_DELETED has to pass end.
        while (QV_SUCCESS(status = KeyEnumerateNext(enumeration, &found))) {
            // The name is copied before the key is closed. Length counts bytes, so a name of 4
            // bytes gives 2 characters.
            names.emplace_back(reinterpret_cast<const char16_t *>(found->Name.Buffer),
                               found->Name.Length / sizeof(char16_t));
            EXPECT_EQ(KeyClose(found), STATUS_SUCCESS);
        }
        if (end != nullptr) {
            *end = status;
        }
        KeyCloseEnumeration(enumeration);
        return names;
    }

    VolatileKey *m_Root = nullptr;
};

TEST_F(KeyTreeTest, LocksSitAtTheRootAndAtEachCollection)
{
    VolatileKey *first = Create(m_Root, u"{collection-1}");
    VolatileKey *second = Create(m_Root, u"{collection-2}");
    QvRwLock *rootLock = KeyGoverningLock(m_Root);
    // A collection without records is governed by its store's lock.
    EXPECT_EQ(KeyGoverningLock(first), rootLock);
    // This first record gives the collection its own table at level 1, and with it a lock. The
    // collection's governing lock therefore changes here from the root's to its own.
    VolatileKey *record = Create(first, u"record");
    VolatileKey *subCollection = Create(record, u"{sub}");
    VolatileKey *subRecord = Create(subCollection, u"inner");
    VolatileKey *otherRecord = Create(second, u"record");
    // From its first record on, a collection has a lock of its own that governs all below it.
    QvRwLock *collectionLock = KeyGoverningLock(first);
    EXPECT_NE(collectionLock, rootLock);
    for (VolatileKey *below : {record, subCollection, subRecord}) {
        EXPECT_EQ(KeyGoverningLock(below), collectionLock);
    }
    EXPECT_NE(KeyGoverningLock(otherRecord), collectionLock);
    // The root's table is level 0 and the collection's level 1, so the record's is level 2, the
    // first without a lock.
    EXPECT_EQ(record->Subkeys.load()->Level, 2);
    // At level 3 there is no lock either, so the search for the governing lock climbs to the
    // collection's table.
    EXPECT_EQ(subCollection->Subkeys.load()->Lock, nullptr);
    for (VolatileKey *key : {subRecord, subCollection, record, first, otherRecord, second}) {
        EXPECT_EQ(KeyClose(key), STATUS_SUCCESS);
    }
}

TEST_F(KeyTreeTest, CreateOpenAndTheirFailures)
{
    uint8_t created = 0;
    VolatileKey *collection = Create(m_Root, u"c", &created);
    EXPECT_EQ(created, 1);
    // The second create returns the same key and adds an open, which is why the collection is
    // closed twice at the end.
    EXPECT_EQ(Create(m_Root, u"c", &created), collection);
    EXPECT_EQ(created, 0);
    VolatileKey *record = Create(collection, u"r");
    // Names are case-sensitive.
    VolatileKey *opened = nullptr;
    EXPECT_EQ(Open(collection, u"R", &opened), STATUS_NOT_FOUND);
    EXPECT_EQ(Open(record, u"x", &opened), STATUS_NOT_FOUND); // no subkey table yet
    ASSERT_EQ(Open(collection, u"r", &opened), STATUS_SUCCESS);
    EXPECT_EQ(opened, record);
    // The record has one open from Create and one from Open. The collection has two from its
    // creates and one more from the record going from 0 to 1, which makes 3.
    EXPECT_EQ(record->OpenCount.load(), 2u);
    // A parent is counted once however many of its children are open.
    EXPECT_EQ(collection->OpenCount.load(), 3u);

    // The record is still open twice, so it stays in the table and keeps its name taken. Create
    // and open both answer STATUS_KEY_DELETED, where a name that is absent would give a new key or
    // STATUS_NOT_FOUND.
    ASSERT_EQ(KeyDelete(record), STATUS_SUCCESS);
    uint8_t isNew = 0;
    VolatileKey *again = nullptr;
    UNICODE_STRING name = Name(u"r");
    EXPECT_EQ(KeyCreate(collection, &name, &again, &isNew), STATUS_KEY_DELETED);
    EXPECT_EQ(KeyOpen(collection, &name, &again), STATUS_KEY_DELETED);
    UNICODE_STRING child = Name(u"child");
    EXPECT_EQ(KeyCreate(record, &child, &again, &isNew), STATUS_KEY_DELETED);
    // A root lives for the process, so it can be neither deleted nor closed, and the two refusals
    // have different statuses.
    EXPECT_EQ(KeyDelete(m_Root), STATUS_ACCESS_DENIED);
    EXPECT_EQ(KeyClose(m_Root), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("KeyClose failed:STATUS=0xC000000D"));
    // The variables opened and record hold the same key, so its second close is the last one and
    // frees it.
    for (VolatileKey *key : {opened, record, collection, collection}) {
        EXPECT_EQ(KeyClose(key), STATUS_SUCCESS);
    }
}

// A key's first subkey makes the key's table, then the element, then the name's copy: whichever of
// them fails, no element or name is left behind and the next try succeeds.
TEST_F(KeyTreeTest, AFailedAllocationLeavesNothingBehind)
{
    ASSERT_TRUE(PoolTagCounts::Watch(SUBKEY_TAG));
    const struct {
        uint64_t failing;
        const char16_t *collection;
        const char *message;
    } cases[] = {
        {1, u"c1", "KeyInitializeSubkeys failed:STATUS=0xC000009A"},
        {2, u"c2", "Allocation failed:STATUS=0xC000009A"},
        {3, u"c3", "KeyInitializeKey failed:STATUS=0xC000009A"},
    };
    // Every case takes a fresh collection without a table. In one that already had its table, the
    // first allocation would be the element and the numbers below would be off by one.
    for (const auto &test : cases) {
        SCOPED_TRACE(test.message);
        VolatileKey *collection = Create(m_Root, test.collection);
        // Read after the collection is made, since its own element and name count under the same
        // tag.
        const int64_t before = PoolTagCounts::Outstanding(SUBKEY_TAG);
        UNICODE_STRING name = Name(u"record");
        VolatileKey *key = nullptr;
        uint8_t created = 0;
        // Armed just before the call and reset right after it, so that the count covers
        // KeyCreate's allocations alone.
        PoolFaults::FailNth(test.failing);
        EXPECT_EQ(KeyCreate(collection, &name, &key, &created), STATUS_INSUFFICIENT_RESOURCES);
        PoolFaults::Reset();
        EXPECT_TRUE(Logged(test.message));
        EXPECT_EQ(PoolTagCounts::Outstanding(SUBKEY_TAG), before);
        // The one open is from Create: the failed subkey must not leave its share on the parent.
        EXPECT_EQ(collection->OpenCount.load(), 1u);
        ASSERT_EQ(KeyCreate(collection, &name, &key, &created), STATUS_SUCCESS);
        EXPECT_EQ(created, 1);
        EXPECT_EQ(KeyClose(key), STATUS_SUCCESS);
        EXPECT_EQ(KeyClose(collection), STATUS_SUCCESS);
    }
}

TEST_F(KeyTreeTest, TheDeepestTableRefusesSubkeys)
{
    std::vector<VolatileKey *> chain{m_Root};
    // The root's table is at level 0, so the 256th key down has its table at level 255.
    for (int depth = 0; depth < 256; depth++) {
        chain.push_back(Create(chain.back(), u"k"));
        ASSERT_NE(chain.back(), nullptr);
    }
    // The table holding chain[i] is at level i - 1, so chain[256] lies in the one at level 255. A
    // table of its own would need level 256, which does not fit the 8-bit Level and would wrap to
    // 0, the root's level.
    EXPECT_EQ(chain[256]->Parent->Subkeys.load()->Level, 255);
    UNICODE_STRING name = Name(u"k");
    VolatileKey *key = nullptr;
    uint8_t created = 0;
    EXPECT_EQ(KeyCreate(chain[256], &name, &key, &created), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Unsupported level:255"));
    // Stops before index 0, because the root refuses to be closed.
    for (size_t i = chain.size() - 1; i > 0; i--) {
        EXPECT_EQ(KeyClose(chain[i]), STATUS_SUCCESS);
    }
}

TEST_F(KeyTreeTest, ADeletedKeyGoesWithItsLastCloseAndTakesItsSubtree)
{
    ASSERT_TRUE(PoolTagCounts::Watch(SUBKEY_TAG));
    ASSERT_TRUE(PoolTagCounts::Watch(SUBKEY_TABLE_TAG));
    VolatileKey *collection = Create(m_Root, u"c");
    VolatileKey *record = Create(collection, u"r");
    VolatileKey *sub = Create(record, u"{sub}");
    VolatileKey *inner = Create(sub, u"inner");
    UNICODE_STRING value = Name(u"v");
    ASSERT_EQ(KeySetValue(inner, &value, "data", 4), STATUS_SUCCESS);
    // This drops the only open made on the sub-collection directly, but inner is still open and
    // holds it at 1.
    ASSERT_EQ(KeyClose(sub), STATUS_SUCCESS);
    const int64_t before = PoolTagCounts::Outstanding(SUBKEY_TAG);

    ASSERT_EQ(KeyDelete(record), STATUS_SUCCESS);
    // The deletion was made two levels above inner, and still its values can be neither written
    // nor read: a deleted ancestor counts as much as a deleted key.
    EXPECT_EQ(KeySetValue(inner, &value, "more", 4), STATUS_KEY_DELETED);
    char buffer[8];
    RecordDescriptorEntry entry{buffer, sizeof(buffer), 0, 0};
    EXPECT_EQ(KeyQueryValue(inner, &value, &entry), STATUS_KEY_DELETED);
    // The record is out of view at once, though still there for its holders.
    EXPECT_EQ(Enumerate(collection), std::vector<std::u16string>{});
    // The record had two opens, one from Create and one from its open sub-collection. This close
    // leaves the second, so nothing is freed yet.
    EXPECT_EQ(KeyClose(record), STATUS_SUCCESS);
    EXPECT_EQ(PoolTagCounts::Outstanding(SUBKEY_TAG), before) << "an open child keeps the record";
    // The sub-collection's last open key goes: the record and everything below it are freed.
    EXPECT_EQ(KeyClose(inner), STATUS_SUCCESS);
    // Closing inner brought it to 0, which took one open from the sub-collection and then one from
    // the record. With the record at 0 and deleted, all three keys go, at two allocations each.
    EXPECT_EQ(PoolTagCounts::Outstanding(SUBKEY_TAG), before - 6) << "three elements, three names";
    // The tables of the record and of the sub-collection went with them.
    EXPECT_EQ(PoolTagCounts::Outstanding(SUBKEY_TABLE_TAG), 1) << "the collection's";
    // The record's share is given back, leaving the open from Create.
    EXPECT_EQ(collection->OpenCount.load(), 1u);
    // The name can be used again.
    uint8_t created = 0;
    VolatileKey *fresh = Create(collection, u"r", &created);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(KeyClose(fresh), STATUS_SUCCESS);
    EXPECT_EQ(KeyClose(collection), STATUS_SUCCESS);
}

TEST_F(KeyTreeTest, ValuesOfAKey)
{
    VolatileKey *collection = Create(m_Root, u"c");
    VolatileKey *record = Create(collection, u"r");
    UNICODE_STRING name = Name(u"{attribute}");
    ASSERT_EQ(KeySetValue(record, &name, "0123456789", 10), STATUS_SUCCESS);
    char small[4];
    RecordDescriptorEntry tooSmall{small, sizeof(small), 0, 0};
    // The value has 10 bytes and the buffer 4. The call fails but still reports the full length.
    EXPECT_EQ(KeyQueryValue(record, &name, &tooSmall), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall.ValueLength, 10u);
    char buffer[16] = {};
    RecordDescriptorEntry entry{buffer, sizeof(buffer), 0, 0};
    ASSERT_EQ(KeyQueryValue(record, &name, &entry), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, entry.ValueLength), "0123456789");
    ASSERT_EQ(KeyDeleteValue(record, &name), STATUS_SUCCESS);
    // A missing value has a status of its own, different from the STATUS_NOT_FOUND of a missing
    // key.
    EXPECT_EQ(KeyQueryValue(record, &name, &entry), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(KeyClose(record), STATUS_SUCCESS);
    EXPECT_EQ(KeyClose(collection), STATUS_SUCCESS);
}

TEST_F(KeyTreeTest, EnumerationsInNameOrderSkippingDeletedKeys)
{
    VolatileKey *collection = Create(m_Root, u"c");
    STATUS end = 0;
    EXPECT_EQ(Enumerate(collection, &end), std::vector<std::u16string>{});
    EXPECT_EQ(end, STATUS_NOT_FOUND) << "no subkey table";
    std::vector<VolatileKey *> records;
    // The names are created out of order, so the sorted result below comes from the table. In
    // records, index 0 is b, 1 is d, 2 is a and 3 is c.
    for (const char16_t *name : {u"b", u"d", u"a", u"c"}) {
        records.push_back(Create(collection, name));
    }
    EXPECT_EQ(Enumerate(collection), (std::vector<std::u16string>{u"a", u"b", u"c", u"d"}));

    // A key deleted while an enumeration stands on it: the enumeration goes on after it, and the
    // key is freed when the enumeration moves on and its holder closes it.
    KeyEnumeration *enumeration = nullptr;
    ASSERT_EQ(KeyOpenEnumeration(collection, nullptr, 0, &enumeration), STATUS_SUCCESS);
    EXPECT_EQ(KeyEnumerationCount(), 1u);
    VolatileKey *found = nullptr;
    ASSERT_EQ(KeyEnumerateNext(enumeration, &found), STATUS_SUCCESS); // a
    ASSERT_EQ(KeyEnumerateNext(enumeration, &found), STATUS_SUCCESS); // b
    EXPECT_EQ(found, records[0]);
    // The enumeration stands on b, and c would be next, so the following step has to start from a
    // deleted key and pass over another.
    ASSERT_EQ(KeyDelete(records[0]), STATUS_SUCCESS); // b
    ASSERT_EQ(KeyDelete(records[3]), STATUS_SUCCESS); // c
    EXPECT_EQ(KeyClose(found), STATUS_SUCCESS);
    // The enumeration's cursor still holds b after this close, so b stays as the place to continue
    // from.
    EXPECT_EQ(KeyClose(records[0]), STATUS_SUCCESS);
    // Nothing else holds c, so this close frees it at once.
    EXPECT_EQ(KeyClose(records[3]), STATUS_SUCCESS);
    ASSERT_EQ(KeyEnumerateNext(enumeration, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, records[1]) << "b's successor after skipping the deleted c";
    EXPECT_EQ(KeyClose(found), STATUS_SUCCESS);
    // Asked twice, since an enumeration at its end must stay there and not begin again at the
    // first subkey.
    EXPECT_EQ(KeyEnumerateNext(enumeration, &found), STATUS_NOT_FOUND);
    EXPECT_EQ(KeyEnumerateNext(enumeration, &found), STATUS_NOT_FOUND);
    KeyCloseEnumeration(enumeration);
    EXPECT_EQ(KeyEnumerationCount(), 0u);
    EXPECT_EQ(Enumerate(collection), (std::vector<std::u16string>{u"a", u"d"}));

    // An enumeration of a deleted key.
    ASSERT_EQ(KeyOpenEnumeration(collection, nullptr, 0, &enumeration), STATUS_SUCCESS);
    ASSERT_EQ(KeyDelete(collection), STATUS_SUCCESS);
    // Deleting the enumerated key itself gives STATUS_KEY_DELETED, so a caller can tell it from a
    // normal end.
    EXPECT_EQ(KeyEnumerateNext(enumeration, &found), STATUS_KEY_DELETED);
    KeyCloseEnumeration(enumeration);
    for (VolatileKey *key : {records[1], records[2], collection}) {
        EXPECT_EQ(KeyClose(key), STATUS_SUCCESS);
    }
}

TEST_F(KeyTreeTest, IndexedEnumerationsNeedTheUniqueFlag)
{
    ASSERT_TRUE(PoolTagCounts::Watch(ENUMERATION_TAG));
    ASSERT_TRUE(PoolTagCounts::Watch(INDEX_TAG));
    VolatileKey *collection = Create(m_Root, u"c");
    UNICODE_STRING index = Name(u"0102");
    KeyEnumeration *enumeration = nullptr;
    EXPECT_EQ(KeyOpenEnumeration(collection, &index, 0, &enumeration), STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(Logged("Unsupported type of enumeration"));
    ASSERT_EQ(KeyOpenEnumeration(collection, &index, 1, &enumeration), STATUS_SUCCESS);
    // The enumeration keeps its own copy of the index name, which the tag count below shows as one
    // allocation.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(enumeration->Index.Buffer), 4), u"0102");
    EXPECT_EQ(PoolTagCounts::Outstanding(INDEX_TAG), 1);
    KeyCloseEnumeration(enumeration);
    EXPECT_EQ(PoolTagCounts::Outstanding(INDEX_TAG), 0);
    EXPECT_EQ(PoolTagCounts::Outstanding(ENUMERATION_TAG), 0);

    // Fails just the copy of the index name. The enumeration's own block and its open on the
    // collection must both be given back, which the counts after the call check.
    PoolFaults::FailTag(INDEX_TAG);
    EXPECT_EQ(KeyOpenEnumeration(collection, &index, 1, &enumeration), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    EXPECT_TRUE(Logged("Index allocation failed:STATUS=0xC000009A"));
    EXPECT_EQ(PoolTagCounts::Outstanding(ENUMERATION_TAG), 0);
    EXPECT_EQ(collection->OpenCount.load(), 1u);
    EXPECT_EQ(KeyClose(collection), STATUS_SUCCESS);
}

// Threads create, enumerate, delete and close records of two collections at once, while the
// collections themselves are opened and closed; every stable record is seen once by every pass
// and every churned key is freed at the end.
TEST_F(KeyTreeTest, ConcurrentCreateCloseDeleteAndEnumerate)
{
    ASSERT_TRUE(PoolTagCounts::Watch(SUBKEY_TAG));
    // These opens last for the whole test, so neither collection drops to 0 while the threads open
    // and close it.
    VolatileKey *collections[2] = {Create(m_Root, u"c0"), Create(m_Root, u"c1")};
    std::set<std::u16string> stable;
    for (VolatileKey *collection : collections) {
        for (char16_t letter = u'a'; letter <= u'z'; letter++) {
            std::u16string name = u"s";
            name += letter;
            // Closing a record that is not deleted does not free it, so these 26 records per
            // collection stay in the tree without an open.
            EXPECT_EQ(KeyClose(Create(collection, name)), STATUS_SUCCESS);
            stable.insert(name);
        }
    }
    // Taken once the lasting keys exist: 2 collections and 52 records, at two allocations each,
    // make 108.
    const int64_t settled = PoolTagCounts::Outstanding(SUBKEY_TAG);

    std::atomic<int> churned{0};
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    auto churn = [&](int which) {
        // The counter also goes up after a continue, so a round that failed to open its collection
        // is counted too.
        for (int round = 0; !stop.load(); round++, churned++) {
            VolatileKey *collection = nullptr;
            std::u16string name = which == 0 ? u"c0" : u"c1";
            if (QV_FAILED(Open(m_Root, name, &collection))) {
                failures++;
                continue;
            }
            // The names run from ta to tg and start over, so round 7 uses ta again and creates a
            // name that was deleted seven rounds earlier.
            std::u16string recordName = u"t" + std::u16string(1, char16_t(u'a' + round % 7));
            UNICODE_STRING text = Name(recordName);
            VolatileKey *record = nullptr;
            uint8_t created = 0;
            // STATUS_KEY_DELETED is a valid outcome here: the enumerator's cursor may still hold
            // the deleted record of that name, which keeps the name taken until the cursor moves
            // on.
            STATUS status = KeyCreate(collection, &text, &record, &created);
            if (QV_SUCCESS(status)) {
                VolatileKey *sub = Create(record, u"{sub}");
                UNICODE_STRING value = Name(u"v");
                KeySetValue(sub, &value, "x", 1);
                // Deletes the record while it and its sub-collection are both open. The close of
                // the record that follows cannot free it, because the sub-collection still counts
                // as one open.
                KeyDelete(record);
                KeyClose(record);
                KeyClose(sub); // the deleted record goes with this close
            } else if (status != STATUS_KEY_DELETED) {
                failures++;
            }
            KeyClose(collection);
        }
    };
    std::thread churners[2] = {std::thread(churn, 0), std::thread(churn, 1)};
    // Waits for the first finished round, so that the enumerator does not make its passes before
    // any churning has begun.
    while (churned.load() == 0) {
        std::this_thread::yield();
    }
    std::thread enumerator([&] {
        // Runs until both limits are met, at least 30 passes and at least 2000 rounds of the two
        // churners together.
        for (int pass = 0; pass < 30 || churned.load() < 2000; pass++) {
            for (VolatileKey *collection : collections) {
                // A multiset keeps duplicates, so a stable record handed out twice in a pass makes
                // the comparison fail. A set would hide it.
                std::multiset<std::u16string> seen;
                for (const std::u16string &name : Enumerate(collection)) {
                    // Churned names are left out, as whether a pass meets them depends on timing.
                    if (name[0] == u's') {
                        seen.insert(name);
                    }
                }
                if (seen != std::multiset<std::u16string>(stable.begin(), stable.end())) {
                    failures++;
                }
            }
        }
    });
    // The enumerator must be joined before stop is set. Its loop waits for churned to reach 2000,
    // and with the churners halted early it might never end.
    enumerator.join();
    stop.store(true);
    for (std::thread &thread : churners) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Read after all threads are joined, when no cursor or churner can still hold a deleted
    // record.
    EXPECT_EQ(PoolTagCounts::Outstanding(SUBKEY_TAG), settled) << "every churned key freed";
    for (VolatileKey *collection : collections) {
        EXPECT_EQ(KeyClose(collection), STATUS_SUCCESS);
    }
}

} // namespace
