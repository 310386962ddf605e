// Partitions and their locks: where a record lives, who waits for whom, and what callers may do
// under an open enumeration; deleting collections and stores.
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "Pool.h"
#include "StorageTestSupport.h"

namespace {

using StorageLocks = StorageTest;

TEST_F(StorageLocks, PartitionIsTheCrcOfTheIndexFrom71)
{
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> big = OpenCollection(store.get(), kBigCollection);
    Held<ICollection> small = OpenCollection(store.get(), kSmallCollection);
    std::set<uint32_t> used;
    // The index of three bytes starts with a zero byte, so its length is passed explicitly; built
    // from the literal alone the string would be empty.
    for (const std::string &index :
         std::vector<std::string>{"a", "bb", "process-1234", std::string("\0\1\2", 3), "zzzzzzzz"}) {
        RecordDescriptorEntry entry = IndexEntry(index);
        RecordLocation location{};
        ASSERT_EQ(big->GetPartition(&entry, &location), STATUS_SUCCESS);
        // zlib's crc32 takes the running checksum as its first argument, so 71 is the starting
        // value here instead of the usual 0. The remainder by 24, the partition count of this
        // collection, gives a number from 0 to 23.
        const uint32_t expected =
            uint32_t(crc32(71, reinterpret_cast<const Bytef *>(index.data()), uInt(index.size()))) % 24;
        EXPECT_EQ(location.Partition, expected) << index;
        EXPECT_EQ(*location.CollectionGuid, kBigCollection);
        used.insert(location.Partition);
        ASSERT_EQ(small->GetPartition(&entry, &location), STATUS_SUCCESS);
        EXPECT_EQ(location.Partition, 0u) << "an on-demand collection has one partition";
    }
    // Guards the sample itself: if all five indexes fell into one partition, the comparisons above
    // would say little about how records are spread.
    EXPECT_GT(used.size(), 1u);
}

TEST_F(StorageLocks, PartitionLocksExcludeWriters)
{
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> collection = OpenCollection(store.get(), kBigCollection);
    RecordDescriptorEntry entry = IndexEntry("locked");
    // Each lock call fills in a location, and the unlock call takes that same location back, so it
    // has to stay alive and unchanged in between. Reader and writer therefore have one each.
    RecordLocation shared{}, exclusive{};
    ASSERT_EQ(collection->LockPartitionShared(&entry, &shared), STATUS_SUCCESS);
    std::atomic<bool> acquired{false};
    std::thread writer([&] {
        // The same index leads to the same partition, so the two locks really compete. A failed
        // ASSERT leaves only this lambda, not the test, and the join below still returns.
        ASSERT_EQ(collection->LockPartitionExclusive(&entry, &exclusive), STATUS_SUCCESS);
        acquired = true;
        collection->UnlockPartition(&exclusive);
    });
    // Gives the writer time to reach the lock. If the thread starts late, acquired is still false,
    // so a slow machine cannot make the check below fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired.load()) << "the exclusive lock waits for the shared one";
    // Must come before the join: the writer cannot finish while the shared lock is held, and
    // joining first would wait forever.
    collection->UnlockPartition(&shared);
    writer.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(exclusive.Partition, shared.Partition);
    // Partitions run from 0 to 23, so 24 is the first number out of range and is refused.
    RecordLocation bad{&kBigCollection, 24};
    EXPECT_EQ(collection->UnlockPartition(&bad), STATUS_INVALID_PARAMETER);
}

// 100 predefined slots leave 156 for collections of other GUIDs; a GUID keeps its slot in every
// store.
TEST_F(StorageLocks, OnDemandLockSlotsRunOut)
{
    Held<IStore> a = OpenStore(kStoreA);
    Held<IStore> b = OpenStore(kStoreB);
    // Keeps every collection open to the end of the test, so that no slot is given up while they
    // are being counted.
    std::vector<Held<ICollection>> open;
    open.push_back(OpenCollection(a.get(), kSmallCollection));
    // kSmallCollection took the first of the 156 slots, and extra collections 0 to 154 take the
    // other 155, which fills them exactly.
    for (uint32_t i = 0; i < 155; i++) {
        open.push_back(OpenCollection(a.get(), m_Definition.ExtraCollection(i)));
        ASSERT_NE(open.back(), nullptr) << i;
    }
    // Extra collection 7 is already open in the first store, so this open succeeds even though no
    // slot is free.
    open.push_back(OpenCollection(b.get(), m_Definition.ExtraCollection(7)));
    ASSERT_NE(open.back(), nullptr) << "the same GUID in another store shares its slot";
    ICollection *refused = nullptr;
    // The 157th GUID outside the predefined ones, hence the first without a slot.
    EXPECT_EQ(a->OpenCollection(&m_Definition.ExtraCollection(155), &refused), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Logged("No more SM locks:STATUS=0xC000009A"));
    EXPECT_TRUE(Logged("StorageManager::CreateAndInitializeCollection failed:STATUS=0xC000009A"));
    open.push_back(OpenCollection(b.get(), kBigCollection));
    EXPECT_NE(open.back(), nullptr) << "predefined collections have their own slots";
}

TEST_F(StorageLocks, EnumerationSurvivesDeletingWhatItStandsOn)
{
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> collection = OpenCollection(store.get(), kBigCollection);
    // 60 records in 24 partitions put at least three into one of them, so the enumeration has to
    // move on from a deleted record within a partition as well as between partitions.
    for (int i = 0; i < 60; i++) {
        ASSERT_EQ(WriteRecord(collection.get(), "d" + std::to_string(i)), STATUS_SUCCESS);
    }
    IEnumeration *opened = nullptr;
    ASSERT_EQ(collection->EnumerationOpen(&opened), STATUS_SUCCESS);
    Held<IEnumeration> enumeration(opened);
    // A multiset keeps duplicates. Its size of 60 together with 60 distinct names below means that
    // each record came exactly once.
    std::multiset<std::string> seen;
    IRecord *record = nullptr;
    STATUS status = enumeration->First(&record);
    while (QV_SUCCESS(status)) {
        seen.insert(IndexOf(record));
        EXPECT_EQ(record->Delete(), STATUS_SUCCESS);
        // The caller's reference is dropped before Next, so the enumeration must find its way on
        // from the deleted record without the caller's help.
        record->Release();
        status = enumeration->Next(&record);
    }
    EXPECT_EQ(status, STATUS_NOT_FOUND);
    EXPECT_EQ(seen.size(), 60u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 60u) << "no record twice";
    // The first enumeration is closed before the new one opens, so its place in the collection
    // plays no part in the final check that nothing is left.
    enumeration.reset();
    IEnumeration *empty = nullptr;
    ASSERT_EQ(collection->EnumerationOpen(&empty), STATUS_SUCCESS);
    EXPECT_EQ(empty->First(&record), STATUS_NOT_FOUND);
    empty->Release();
}

// Finding a record and reading all its attributes allocates nothing once the record objects'
// cache is warm: every allocation attempted here would be failed and counted.
TEST_F(StorageLocks, FindAndReadAllocateNothing)
{
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> collection = OpenCollection(store.get(), kBigCollection);
    ASSERT_EQ(WriteRecord(collection.get(), "hot"), STATUS_SUCCESS);
    Descriptor output;
    auto findAndRead = [&] {
        Held<IRecord> record = Find(collection.get(), "hot");
        ASSERT_NE(record, nullptr);
        output.Capacity(0, 64).Capacity(1, 16).Capacity(2, 8).Capacity(3, 16);
        EXPECT_EQ(record->Read(output.Get()), STATUS_SUCCESS);
    };
    // The first round runs before the fault is armed, because it may still allocate the record
    // object that later rounds take from the cache.
    findAndRead();
    PoolFaults::Reset();
    // Arms the very next allocation to fail, so a single one in the ten rounds would show up in
    // the count.
    PoolFaults::FailNth(1);
    for (int i = 0; i < 10; i++) {
        findAndRead();
    }
    EXPECT_EQ(PoolFaults::InjectedFailures(), 0u);
    PoolFaults::Reset();
    // The value is eight characters long and was read into a capacity of 8: an exact fit is
    // enough.
    EXPECT_EQ(output.Value(2), "fixed-8!");
}

TEST_F(StorageLocks, DeletedCollectionLeavesHeldRecordsReadable)
{
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> collection = OpenCollection(store.get(), kSmallCollection);
    ASSERT_EQ(WriteRecord(collection.get(), "held"), STATUS_SUCCESS);
    Held<IRecord> record = Find(collection.get(), "held");
    ASSERT_EQ(collection->Delete(), STATUS_SUCCESS);
    EXPECT_EQ(IndexOf(record.get()), "held");
    // The held collection object stays valid but takes no new records once it is deleted.
    EXPECT_EQ(WriteRecord(collection.get(), "after"), STATUS_KEY_DELETED);

    Held<ICollection> fresh = OpenCollection(store.get(), kSmallCollection);
    // The old object is still held, so its address cannot have been reused and different pointers
    // do mean different collections.
    EXPECT_NE(fresh.get(), collection.get());
    EXPECT_EQ(Find(fresh.get(), "held"), nullptr);
    // The old record "held" is still alive in the deleted collection, yet the same index is free
    // in the new one.
    EXPECT_EQ(WriteRecord(fresh.get(), "held"), STATUS_SUCCESS);
}

TEST_F(StorageLocks, DeletedStoreLeavesHeldCollectionsUsable)
{
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> collection = OpenCollection(store.get(), kSmallCollection);
    ASSERT_EQ(WriteRecord(collection.get(), "in store"), STATUS_SUCCESS);
    Held<IRecord> record = Find(collection.get(), "in store");
    ASSERT_EQ(store->Delete(), STATUS_SUCCESS);
    EXPECT_EQ(IndexOf(record.get()), "in store");
    // Deleting the store also empties its collections for lookups, even through a collection
    // object opened earlier. Only the record already held can still be read.
    EXPECT_EQ(Find(collection.get(), "in store"), nullptr);
    EXPECT_EQ(store->Flush(), STATUS_SUCCESS);
}

} // namespace
