// Stores, collections and partitions of the volatile provider.
#include "VolatileNodes.h"
#include "VolatileTestSupport.h"

namespace {

using VolatileStores = VolatileTest;

// Deletion takes effect for the store's GUID at once, although its handle is still open: a store
// of another GUID can be created before a single handle is closed.
TEST_F(VolatileStores, DeletionFreesASlot)
{
    STM_HANDLE stores[5];
    for (uint32_t i = 0; i < 5; i++) {
        stores[i] = OpenStore(MakeGuid(i));
    }
    ASSERT_EQ(m_Stm->DeleteStore(stores[3]), STATUS_SUCCESS);
    EXPECT_EQ(m_Stm->DeleteStore(stores[3]), STATUS_NOT_FOUND) << "no slot holds it any more";
    // MakeGuid(6) matches none of the GUIDs 0 to 4 used above, so this open has to create a store
    // and report created as 1.
    GUID sixth = MakeGuid(6);
    uint8_t created = 0;
    STM_HANDLE sixthStore = nullptr;
    EXPECT_EQ(m_Stm->OpenStore(&sixth, &created, &sixthStore), STATUS_SUCCESS);
    EXPECT_EQ(created, 1);
    // stores[3] is in the list too: deleting a store does not use up its handle, so the deleted
    // store still takes a successful close like the other five.
    for (STM_HANDLE store : {stores[0], stores[1], stores[2], stores[3], stores[4], sixthStore}) {
        EXPECT_EQ(m_Stm->CloseStore(store), STATUS_SUCCESS);
    }
}

// The first creation fixes the count. Asking for 24 and then for 8 succeeds both times and gives
// the same handle, so partition 23 opens while 24, one past the last, is not found.
TEST_F(VolatileStores, ExistingCollectionKeepsItsPartitionCount)
{
    STM_HANDLE store = OpenStore(MakeGuid(1));
    const GUID guid = MakeGuid(0xC0);
    STM_HANDLE first = CreateCollection(store, guid, 24);
    STM_HANDLE second = CreateCollection(store, guid, 8);
    EXPECT_EQ(first, second);
    STM_HANDLE partition;
    EXPECT_EQ(m_Stm->OpenPartition(second, 23, &partition), STATUS_SUCCESS);
    EXPECT_EQ(m_Stm->OpenPartition(second, 24, &partition), STATUS_NOT_FOUND);
    // The successful open above left a handle in partition, so null here shows that the failed
    // call cleared its output.
    EXPECT_EQ(partition, nullptr);

    STM_HANDLE opened = nullptr;
    ASSERT_EQ(m_Stm->OpenCollection(store, 1, &guid, &opened), STATUS_SUCCESS);
    EXPECT_EQ(opened, first);
    // A GUID the store does not know yet: OpenCollection creates the collection instead of
    // failing. It takes no partition count, and number 0 is then the only valid one.
    const GUID other = MakeGuid(0xC1);
    STM_HANDLE single = nullptr;
    ASSERT_EQ(m_Stm->OpenCollection(store, 1, &other, &single), STATUS_SUCCESS);
    EXPECT_EQ(m_Stm->OpenPartition(single, 1, &partition), STATUS_NOT_FOUND) << "opened anew: one partition";
    // first, second and opened are one and the same handle value, closed three times here: one
    // close for each call that returned it.
    for (STM_HANDLE collection : {first, second, opened, single}) {
        m_Stm->CloseCollection(collection);
    }
    m_Stm->CloseStore(store);
}

TEST_F(VolatileStores, PartitionCountLimit)
{
    STM_HANDLE store = OpenStore(MakeGuid(1));
    const GUID guid = MakeGuid(0xC2);
    STM_HANDLE collection = nullptr;
    // One above the limit is the smallest count refused. The logged number is that count, which
    // puts the limit itself at 35791394.
    EXPECT_EQ(m_Stm->CreateCollection(store, 1, &guid, VOLATILE_MAXIMUM_PARTITIONS + 1, &collection),
              STATUS_INTEGER_OVERFLOW);
    EXPECT_TRUE(Logged("Too many partitions:35791395"));
    // The refused collection left no trace: a later creation gets its own count.
    collection = CreateCollection(store, guid, 2);
    STM_HANDLE partition;
    // Number 1 exists only if the count of 2 was applied. A collection left behind by the refused
    // call would have kept its own count.
    EXPECT_EQ(m_Stm->OpenPartition(collection, 1, &partition), STATUS_SUCCESS);
    m_Stm->CloseCollection(collection);
    m_Stm->CloseStore(store);
}

TEST_F(VolatileStores, NonVolatileObjectsAreRefused)
{
    STM_HANDLE store = OpenStore(MakeGuid(1));
    const GUID guid = MakeGuid(0xC3);
    STM_HANDLE collection = nullptr;
    // The status tells which argument was refused: the volatile flag comes second when creating or
    // opening a collection, and third when creating a record, hence STATUS_INVALID_PARAMETER_3
    // further down.
    EXPECT_EQ(m_Stm->CreateCollection(store, 0, &guid, 1, &collection), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(m_Stm->OpenCollection(store, 0, &guid, &collection), STATUS_INVALID_PARAMETER_2);
    EXPECT_TRUE(Logged("Non-volatile keys not supported in volatile store"));
    // The same GUID with the volatile flag set succeeds, so the two refusals do not block later
    // use of it.
    collection = CreateCollection(store, guid, 1);
    UNICODE_STRING name = Name(u"r");
    STM_HANDLE record = nullptr;
    uint8_t created = 0;
    EXPECT_EQ(m_Stm->CreateRecord(Partition(collection), &name, 0, &record, &created),
              STATUS_INVALID_PARAMETER_3);
    m_Stm->CloseCollection(collection);
    m_Stm->CloseStore(store);
}

// Each call gets a live handle of the wrong kind: a collection for a store, a store for a
// collection, a collection for a partition and a partition for a record. The kind is checked, not
// just whether the handle is null.
TEST_F(VolatileStores, HandlesOfAnotherKindAreRefused)
{
    STM_HANDLE store = OpenStore(MakeGuid(1));
    STM_HANDLE collection = CreateCollection(store, MakeGuid(0xC4), 1);
    STM_HANDLE partition = Partition(collection);
    // out and created can stay unset because every call that takes them is refused and neither is
    // read afterwards.
    STM_HANDLE out;
    uint8_t created;
    const GUID guid = MakeGuid(9);
    EXPECT_EQ(m_Stm->CreateCollection(collection, 1, &guid, 1, &out), STATUS_INVALID_HANDLE);
    EXPECT_EQ(m_Stm->OpenPartition(store, 0, &out), STATUS_INVALID_HANDLE);
    UNICODE_STRING name = Name(u"x");
    EXPECT_EQ(m_Stm->CreateRecord(collection, &name, 1, &out, &created), STATUS_INVALID_HANDLE);
    EXPECT_EQ(m_Stm->CloseRecord(partition), STATUS_INVALID_HANDLE);
    m_Stm->CloseCollection(collection);
    m_Stm->CloseStore(store);
}

// A collection deleted while its handles and records are open leaves the store's view at once,
// while what the open handles hold stays usable until they are closed.
TEST_F(VolatileStores, DeletedCollectionLivesUntilItsLastHandle)
{
    STM_HANDLE store = OpenStore(MakeGuid(1));
    const GUID guid = MakeGuid(0xC5);
    STM_HANDLE collection = CreateCollection(store, guid, 4);
    // A second handle to the same collection. The deletion goes through the first one, and this
    // one shows that it holds for every handle.
    STM_HANDLE other = CreateCollection(store, guid, 4);
    STM_HANDLE record = nullptr;
    ASSERT_EQ(CreateNamedRecord(Partition(collection, 2), u"kept", &record), STATUS_SUCCESS);
    STM_HANDLE unreferenced = nullptr;
    ASSERT_EQ(CreateNamedRecord(Partition(collection, 2), u"gone", &unreferenced), STATUS_SUCCESS);
    // With its handle closed, this record is held by the collection alone, unlike "kept", whose
    // handle stays open across the deletion.
    m_Stm->CloseRecord(unreferenced);

    ASSERT_EQ(m_Stm->DeleteCollection(collection), STATUS_SUCCESS);
    EXPECT_EQ(NameOf(record), u"kept") << "an open record stays readable";
    STM_HANDLE again = nullptr;
    EXPECT_EQ(CreateRecord(Partition(other, 2), u"new", &again), STATUS_KEY_DELETED);
    // The old partition can still be opened and enumerated, but it lists nothing, not even "kept",
    // which is still open.
    EXPECT_TRUE(Enumerate(Partition(other, 2)).empty());

    STM_HANDLE fresh = CreateCollection(store, guid, 1);
    EXPECT_NE(fresh, collection) << "the GUID names a new, empty collection";
    // The old collection had 4 partitions, so failing to open number 1 proves that the new count
    // of 1 was used.
    EXPECT_EQ(m_Stm->OpenPartition(fresh, 1, &again), STATUS_NOT_FOUND);
    EXPECT_TRUE(Enumerate(Partition(fresh)).empty());

    m_Stm->CloseRecord(record);
    m_Stm->CloseCollection(collection);
    m_Stm->CloseCollection(other);
    m_Stm->CloseCollection(fresh);
    // Checked before the store is closed, so the entries must have gone with the record and
    // collection handles and not with the store.
    EXPECT_EQ(NameCacheEntryCount(), 0u) << "every value of the deleted collection was freed";
    m_Stm->CloseStore(store);
}

TEST_F(VolatileStores, DeletedStoreLivesUntilItsLastHandle)
{
    const GUID guid = MakeGuid(1);
    STM_HANDLE store = OpenStore(guid);
    // second is another handle to the same store, used below to show that a deletion through one
    // handle is seen through the other.
    STM_HANDLE second = OpenStore(guid);
    STM_HANDLE collection = CreateCollection(store, MakeGuid(0xC6), 1);
    STM_HANDLE record = nullptr;
    ASSERT_EQ(CreateNamedRecord(Partition(collection), u"r", &record), STATUS_SUCCESS);

    ASSERT_EQ(m_Stm->DeleteStore(store), STATUS_SUCCESS);
    EXPECT_EQ(NameOf(record), u"r");
    const GUID other = MakeGuid(0xC7);
    STM_HANDLE refused = nullptr;
    EXPECT_EQ(m_Stm->CreateCollection(second, 1, &other, 1, &refused), STATUS_KEY_DELETED);

    // The deleted store is still open through two handles, yet its GUID already leads to a
    // different store.
    STM_HANDLE replacement = OpenStore(guid);
    EXPECT_NE(replacement, store);
    m_Stm->CloseRecord(record);
    m_Stm->CloseCollection(collection);
    m_Stm->CloseStore(store);
    m_Stm->CloseStore(second);
    m_Stm->CloseStore(replacement);
    // Nothing is left only after the record, the collection and all three store handles are
    // closed; the deletion alone does not free what open handles hold.
    EXPECT_EQ(NameCacheEntryCount(), 0u);
}

} // namespace
