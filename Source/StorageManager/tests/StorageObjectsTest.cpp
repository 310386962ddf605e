// Stores, collections and the life of the storage manager.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "StorageTestSupport.h"

namespace {

using Storage = StorageTest;

TEST_F(Storage, StoresAreOnePerGuid)
{
    // A GUID that the storage's definition does not list. Stores are not made for unknown GUIDs,
    // unlike in the volatile provider, where opening creates them.
    GUID unknown = TestGuid(0xEE);
    IStore *store = nullptr;
    EXPECT_EQ(m_Storage->OpenStore(&unknown, &store), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Invalid store guid:STATUS=0xC000000D"));

    Held<IStore> first = OpenStore(kStoreA);
    Held<IStore> second = OpenStore(kStoreA);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first->GetRefCount(), 3) << "two holders and the storage's slot";
    // The temporary holder lives until the end of the statement, so both stores exist while their
    // addresses are compared.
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
    // Guid is a pointer in the definition, so index 0 reads the GUID itself and compares its
    // value, not its address.
    EXPECT_EQ(first->GetCollectionDefinition()->Guid[0], kSmallCollection);

    GUID unknown = TestGuid(0xEF);
    ICollection *collection = nullptr;
    EXPECT_EQ(a->OpenCollection(&unknown, &collection), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Invalid collection guid:STATUS=0xC000000D"));

    // Records of one store's collection are not the other's.
    ASSERT_EQ(WriteRecord(first.get(), "only-in-a"), STATUS_SUCCESS);
    // Written through first and found through second, which is the same object; other has the same
    // GUID but belongs to the other store.
    EXPECT_NE(Find(second.get(), "only-in-a"), nullptr);
    EXPECT_EQ(Find(other.get(), "only-in-a"), nullptr);
}

TEST_F(Storage, QueryInterfaceAnswersItsOwnInterfaceOnly)
{
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> collection = OpenCollection(store.get(), kSmallCollection);
    void *found = nullptr;
    ASSERT_EQ(collection->QueryInterface(IID_ICollection, &found), STATUS_SUCCESS);
    // A successful query adds a reference that the caller must release. The void pointer is cast
    // back to exactly the interface that was asked for, as no other type would be valid.
    static_cast<ICollection *>(found)->Release();
    ASSERT_EQ(store->QueryInterface(IID_IObject, &found), STATUS_SUCCESS);
    static_cast<IObject *>(found)->Release();
    EXPECT_EQ(store->QueryInterface(IID_ICollection, &found), STATUS_NOT_SUPPORTED);
    // found still held the pointer from the query before, so null shows that a refused query
    // clears its output.
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(Logged("Store::QueryInterface id:3003 failed:STATUS=0xC00000BB"));
    EXPECT_EQ(collection->QueryInterface(IID_IStore, &found), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(Logged("Collection::QueryInterface failed:STATUS=0xC00000BB"));
    // Empties the log of the two messages above, so that the check below sees only what the
    // storage's own query writes.
    ClearTraceLog();
    EXPECT_EQ(m_Storage->QueryInterface(IID_IRecord, &found), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(TraceLog(), "") << "the storage does not log";
}

// The storage manager stays set up while any of its objects lives, whatever released first.
TEST_F(Storage, ShutdownWaitsForTheLastObject)
{
    // Declared outside the block so that it outlives the store and collection holders, which are
    // released at the closing brace.
    Held<IRecord> record;
    {
        Held<IStore> store = OpenStore(kStoreA);
        Held<ICollection> collection = OpenCollection(store.get(), kBigCollection);
        ASSERT_EQ(WriteRecord(collection.get(), "survivor"), STATUS_SUCCESS);
        record = Find(collection.get(), "survivor");
        ASSERT_NE(record, nullptr);
    }
    m_Storage.reset();
    // The test's storage is already released, and this call asks for the shutdown, but the record
    // still held puts it off.
    ShutdownStorageManager();
    EXPECT_TRUE(IsStorageManagerSetUp());
    EXPECT_EQ(IndexOf(record.get()), "survivor");
    // The shutdown happens inside this release, on the calling thread, which is why the next line
    // can check it without waiting.
    record.reset();
    EXPECT_FALSE(IsStorageManagerSetUp()) << "the last object took the storage manager down";

    // A new storage sets it up afresh, without the old data.
    IStorage *storage = nullptr;
    ASSERT_EQ(CreateTestStorage(m_Definition.Get(), &storage), STATUS_SUCCESS);
    // Puts the new storage into the fixture's member, which the OpenStore helper needs again.
    m_Storage.reset(storage);
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> collection = OpenCollection(store.get(), kBigCollection);
    EXPECT_EQ(Find(collection.get(), "survivor"), nullptr);
}

TEST_F(Storage, DataOutlivesAStorageWhileAnotherHoldsIt)
{
    // The second storage is created while the first still exists, so both use the same storage
    // manager and the same data.
    IStorage *second = nullptr;
    ASSERT_EQ(CreateTestStorage(m_Definition.Get(), &second), STATUS_SUCCESS);
    Held<IStorage> next(second);
    {
        Held<IStore> store = OpenStore(kStoreA);
        Held<ICollection> collection = OpenCollection(store.get(), kBigCollection);
        ASSERT_EQ(WriteRecord(collection.get(), "carried over"), STATUS_SUCCESS);
    }
    // Replaces the first storage. The store and collection holders are already gone, so the second
    // storage is what kept the data alive, and there is no moment without one.
    m_Storage = std::move(next);
    Held<IStore> store = OpenStore(kStoreA);
    Held<ICollection> collection = OpenCollection(store.get(), kBigCollection);
    EXPECT_NE(Find(collection.get(), "carried over"), nullptr) << "stores are found again by GUID";
}

} // namespace
