// Stores, collections, partitions and the life of the storage manager.
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "StorageTestSupport.h"

namespace {

using Storage = StorageTest;

TEST_F(Storage, StoresAreOnePerGuid)
{
    GUID unknown = TestGuid(0xEE);
    IStore *store = nullptr;
    EXPECT_EQ(m_Storage->OpenStore(&unknown, &store), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Invalid store guid:STATUS=0xC000000D"));

    Held<IStore> first = OpenStore(kStoreA);
    Held<IStore> second = OpenStore(kStoreA);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first->GetRefCount(), 3) << "two holders and the storage's slot";
    EXPECT_NE(OpenStore(kStoreB).get(), first.get());
}

TEST_F(Storage, CollectionsAreOnePerStoreAndGuid)
{
    Held<IStore> a = OpenStore(kStoreA);
    Held<IStore> b = OpenStore(kStoreB);
    Held<ICollection> first = OpenCollection(a.get(), kSmallCollection);
    Held<ICollection> second = OpenCollection(a.get(), kSmallCollection);
    Held<ICollection> other = OpenCollection(b.get(), kSmallCollection);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_NE(first.get(), other.get());
    EXPECT_EQ(first->GetCollectionDefinition()->Guid[0], kSmallCollection);

    GUID unknown = TestGuid(0xEF);
    ICollection *collection = nullptr;
    EXPECT_EQ(a->OpenCollection(&unknown, &collection), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Invalid collection guid:STATUS=0xC000000D"));

    // Records of one store's collection are not the other's.
    ASSERT_EQ(WriteRecord(first.get(), "only-in-a"), STATUS_SUCCESS);
    EXPECT_NE(Find(second.get(), "only-in-a"), nullptr);
    EXPECT_EQ(Find(other.get(), "only-in-a"), nullptr);
}

TEST_F(Storage, QueryInterfaceAnswersItsOwnInterfaceOnly)
{
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> collection = OpenCollection(store.get(), kSmallCollection);
    void *found = nullptr;
    ASSERT_EQ(collection->QueryInterface(IID_ICollection, &found), STATUS_SUCCESS);
    static_cast<ICollection *>(found)->Release();
    ASSERT_EQ(store->QueryInterface(IID_IObject, &found), STATUS_SUCCESS);
    static_cast<IObject *>(found)->Release();
    EXPECT_EQ(store->QueryInterface(IID_ICollection, &found), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(Logged("Store::QueryInterface id:3003 failed:STATUS=0xC00000BB"));
    EXPECT_EQ(collection->QueryInterface(IID_IStore, &found), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(Logged("Collection::QueryInterface failed:STATUS=0xC00000BB"));
    ClearTraceLog();
    EXPECT_EQ(m_Storage->QueryInterface(IID_IRecord, &found), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(TraceLog(), "") << "the storage does not log";
}

TEST_F(Storage, PartitionIsTheCrcOfTheIndexFrom71)
{
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> big = OpenCollection(store.get(), kBigCollection);
    Held<ICollection> small = OpenCollection(store.get(), kSmallCollection);
    std::set<uint32_t> used;
    for (const std::string &index :
         std::vector<std::string>{"a", "bb", "process-1234", std::string("\0\1\2", 3), "zzzzzzzz"}) {
        RecordDescriptorEntry entry = IndexEntry(index);
        RecordLocation location{};
        ASSERT_EQ(big->GetPartition(&entry, &location), STATUS_SUCCESS);
        const uint32_t expected =
            uint32_t(crc32(71, reinterpret_cast<const Bytef *>(index.data()), uInt(index.size()))) % 24;
        EXPECT_EQ(location.Partition, expected) << index;
        EXPECT_EQ(*location.CollectionGuid, kBigCollection);
        used.insert(location.Partition);
        ASSERT_EQ(small->GetPartition(&entry, &location), STATUS_SUCCESS);
        EXPECT_EQ(location.Partition, 0u) << "an on-demand collection has one partition";
    }
    EXPECT_GT(used.size(), 1u);
}

TEST_F(Storage, PartitionLocksExcludeWriters)
{
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> collection = OpenCollection(store.get(), kBigCollection);
    RecordDescriptorEntry entry = IndexEntry("locked");
    RecordLocation shared{}, exclusive{};
    ASSERT_EQ(collection->LockPartitionShared(&entry, &shared), STATUS_SUCCESS);
    std::atomic<bool> acquired{false};
    std::thread writer([&] {
        ASSERT_EQ(collection->LockPartitionExclusive(&entry, &exclusive), STATUS_SUCCESS);
        acquired = true;
        collection->UnlockPartition(&exclusive);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired.load()) << "the exclusive lock waits for the shared one";
    collection->UnlockPartition(&shared);
    writer.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(exclusive.Partition, shared.Partition);
    RecordLocation bad{&kBigCollection, 24};
    EXPECT_EQ(collection->UnlockPartition(&bad), STATUS_INVALID_PARAMETER);
}

// 100 predefined slots leave 156 for collections of other GUIDs; a GUID keeps its slot in every
// store.
TEST_F(Storage, OnDemandLockSlotsRunOut)
{
    Held<IStore> a = OpenStore(kStoreA);
    Held<IStore> b = OpenStore(kStoreB);
    std::vector<Held<ICollection>> open;
    open.push_back(OpenCollection(a.get(), kSmallCollection));
    for (uint32_t i = 0; i < 155; i++) {
        open.push_back(OpenCollection(a.get(), m_Definition.ExtraCollection(i)));
        ASSERT_NE(open.back(), nullptr) << i;
    }
    open.push_back(OpenCollection(b.get(), m_Definition.ExtraCollection(7)));
    ASSERT_NE(open.back(), nullptr) << "the same GUID in another store shares its slot";
    ICollection *refused = nullptr;
    EXPECT_EQ(a->OpenCollection(&m_Definition.ExtraCollection(155), &refused), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Logged("No more SM locks:STATUS=0xC000009A"));
    EXPECT_TRUE(Logged("StorageManager::CreateAndInitializeCollection failed:STATUS=0xC000009A"));
    open.push_back(OpenCollection(b.get(), kBigCollection));
    EXPECT_NE(open.back(), nullptr) << "predefined collections have their own slots";
}

// The storage manager stays set up while any of its objects lives, whatever released first.
TEST_F(Storage, ShutdownWaitsForTheLastObject)
{
    Held<IRecord> record;
    {
        Held<IStore> store = OpenStore(kStoreA);
        Held<ICollection> collection = OpenCollection(store.get(), kBigCollection);
        ASSERT_EQ(WriteRecord(collection.get(), "survivor"), STATUS_SUCCESS);
        record = Find(collection.get(), "survivor");
        ASSERT_NE(record, nullptr);
    }
    m_Storage.reset();
    ShutdownStorageManager();
    EXPECT_TRUE(IsStorageManagerSetUp());
    EXPECT_EQ(IndexOf(record.get()), "survivor");
    record.reset();
    EXPECT_FALSE(IsStorageManagerSetUp()) << "the last object took the storage manager down";

    // A new storage sets it up afresh, without the old data.
    IStorage *storage = nullptr;
    ASSERT_EQ(CreateStorageManager(m_Definition.Get(), &storage), STATUS_SUCCESS);
    m_Storage.reset(storage);
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> collection = OpenCollection(store.get(), kBigCollection);
    EXPECT_EQ(Find(collection.get(), "survivor"), nullptr);
}

TEST_F(Storage, DataOutlivesAStorageWhileAnotherHoldsIt)
{
    IStorage *second = nullptr;
    ASSERT_EQ(CreateStorageManager(m_Definition.Get(), &second), STATUS_SUCCESS);
    Held<IStorage> next(second);
    {
        Held<IStore> store = OpenStore(kStoreA);
        Held<ICollection> collection = OpenCollection(store.get(), kBigCollection);
        ASSERT_EQ(WriteRecord(collection.get(), "carried over"), STATUS_SUCCESS);
    }
    m_Storage = std::move(next);
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> collection = OpenCollection(store.get(), kBigCollection);
    EXPECT_NE(Find(collection.get(), "carried over"), nullptr) << "stores are found again by GUID";
}

TEST_F(Storage, DeletedCollectionLeavesHeldRecordsReadable)
{
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> collection = OpenCollection(store.get(), kSmallCollection);
    ASSERT_EQ(WriteRecord(collection.get(), "held"), STATUS_SUCCESS);
    Held<IRecord> record = Find(collection.get(), "held");
    ASSERT_EQ(collection->Delete(), STATUS_SUCCESS);
    EXPECT_EQ(IndexOf(record.get()), "held");
    EXPECT_EQ(WriteRecord(collection.get(), "after"), STATUS_KEY_DELETED);

    Held<ICollection> fresh = OpenCollection(store.get(), kSmallCollection);
    EXPECT_NE(fresh.get(), collection.get());
    EXPECT_EQ(Find(fresh.get(), "held"), nullptr);
    EXPECT_EQ(WriteRecord(fresh.get(), "held"), STATUS_SUCCESS);
}

TEST_F(Storage, DeletedStoreLeavesHeldCollectionsUsable)
{
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> collection = OpenCollection(store.get(), kSmallCollection);
    ASSERT_EQ(WriteRecord(collection.get(), "in store"), STATUS_SUCCESS);
    Held<IRecord> record = Find(collection.get(), "in store");
    ASSERT_EQ(store->Delete(), STATUS_SUCCESS);
    EXPECT_EQ(IndexOf(record.get()), "in store");
    EXPECT_EQ(Find(collection.get(), "in store"), nullptr);
    EXPECT_EQ(store->Flush(), STATUS_SUCCESS);
}

} // namespace
