// Roots, collections and partitions of the volatile provider.
#include <cstring>

#include "StoreSlots.h"
#include "Trace.h"
#include "VolatileNodes.h"
#include "VolatileOperations.h"
#include "VolatileProvider.h"

namespace {

// Collections are ordered by their GUID bytes compared from the last to the first.
GENERIC_COMPARE_RESULTS CompareCollectionGuids(GenericAvlTable *, const void *first, const void *second)
{
    const auto *a = static_cast<const uint8_t *>(first);
    const auto *b = static_cast<const uint8_t *>(second);
    // sizeof(GUID) is 16, so i runs from 15 down to 0 and the first difference decides; i is
    // signed so that the loop can end below zero.
    for (int i = int(sizeof(GUID)) - 1; i >= 0; i--) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? GenericLessThan : GenericGreaterThan;
        }
    }
    return GenericEqual;
}

VolatileRoot *AsRoot(STM_HANDLE handle)
{
    return AsNode<VolatileRoot>(handle, NODE_KIND_ROOT);
}

VolatileCollection *AsCollection(STM_HANDLE handle)
{
    return AsNode<VolatileCollection>(handle, NODE_KIND_COLLECTION);
}

// A new root has no references; ReferenceStoreRoot adds them one by one. The table holds
// CollectionEntry nodes that point to the collections, so a collection can outlive its entry.
STATUS PtnCreateRoot(VolatileRoot **created)
{
    auto *root = static_cast<VolatileRoot *>(StmPoolAlloc(sizeof(VolatileRoot), VOLATILE_ROOT_TAG));
    if (root == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "StmPoolAlloc failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    root->Header.Start(NODE_KIND_ROOT, true);
    root->References.store(0, std::memory_order_relaxed);
    QvInitializeRwLock(&root->Lock);
    RtlInitializeGenericTableAvl(&root->Collections, CompareCollectionGuids,
                                 AllocateTableNode<VOLATILE_COLLECTION_TAG>,
                                 FreeTableNode<VOLATILE_COLLECTION_TAG>, nullptr);
    *created = root;
    return STATUS_SUCCESS;
}

// Gives back everything a collection owns. It must already be out of its root's table and have no
// open handles. Records go before the partition's mutex and the partition array, since they are
// reached through them.
void FreeCollection(VolatileCollection *collection)
{
    for (uint32_t i = 0; i < collection->PartitionCount; i++) {
        VolatilePartition *partition = &collection->Partitions[i];
        FreePartitionRecords(partition);
        DestroyOwnedMutex(&partition->Mutex);
        partition->Header.MarkFreed();
    }
    StmPoolFree(collection->Partitions, VOLATILE_PARTITION_TAG);
    collection->PartitionCount = 0;
    collection->Header.MarkFreed();
    StmPoolFree(collection, VOLATILE_COLLECTION_TAG);
}

// Under the root's lock held exclusive: the collection leaves the root's table at once, its
// records are marked deleted, and what no handle holds is freed; the rest goes with the last close.
void DeleteCollectionLocked(VolatileCollection *collection)
{
    // A handle stays usable after deletion, and the root may by then hold a new collection of the
    // same GUID. Without this return a second delete would remove that one's entry, as removal
    // goes by GUID.
    if (collection->Header.IsDeleted()) {
        return;
    }
    RtlDeleteElementGenericTableAvl(&collection->Root->Collections, &collection->Guid);
    // Marked before the partitions are walked: PtnCreateRecord checks this mark under the
    // partition's mutex, so a record is either refused or already in the table when
    // DeletePartitionRecords reaches it.
    collection->Header.MarkDeleted();
    for (uint32_t i = 0; i < collection->PartitionCount; i++) {
        DeletePartitionRecords(&collection->Partitions[i]);
    }
    // Through VolatileDeleteCollection the caller's own handle keeps the count at one or more, so
    // the collection is freed here only for a store being deleted.
    if (collection->Handles == 0) {
        FreeCollection(collection);
    }
}

void FreeRoot(VolatileRoot *root)
{
    // For a deleted store the table is already empty; otherwise the remaining collections go here,
    // with their records.
    while (void *element = RtlEnumerateGenericTableAvl(&root->Collections, true)) {
        VolatileCollection *collection = static_cast<CollectionEntry *>(element)->Collection;
        RtlDeleteElementGenericTableAvl(&root->Collections, element);
        FreeCollection(collection);
    }
    QvDestroyRwLock(&root->Lock);
    root->Header.MarkFreed();
    StmPoolFree(root, VOLATILE_ROOT_TAG);
}

// Under the root's lock held exclusive: the collection of that GUID, created with the given
// number of partitions when absent (an existing one keeps its own count).
STATUS PtnCreateCollectionInternal(VolatileRoot *root, const GUID *guid, uint32_t partitionCount,
                                   VolatileCollection **result)
{
    // Inserting first finds or reserves the place in one search. A reserved entry has a null
    // Collection until the end; the exclusive lock hides it from others till then.
    CollectionEntry key{*guid, nullptr};
    bool created = false;
    auto *entry = static_cast<CollectionEntry *>(
        RtlInsertElementGenericTableAvl(&root->Collections, &key, sizeof(key), &created));
    if (entry == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!created) {
        *result = entry->Collection;
        return STATUS_SUCCESS;
    }
    STATUS status = STATUS_SUCCESS;
    VolatileCollection *collection = nullptr;
    // The limit binds only a new collection: an existing one was returned above whatever count was
    // asked for.
    if (partitionCount > VOLATILE_MAXIMUM_PARTITIONS) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Too many partitions:%d", partitionCount);
        status = STATUS_INTEGER_OVERFLOW;
    } else {
        collection = static_cast<VolatileCollection *>(
            StmPoolAlloc(sizeof(VolatileCollection), VOLATILE_COLLECTION_TAG));
        auto *partitions =
            collection == nullptr
                ? nullptr
                : static_cast<VolatilePartition *>(StmPoolAlloc(
                      sizeof(VolatilePartition) * size_t(partitionCount), VOLATILE_PARTITION_TAG));
        if (partitions == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Partition allocation failed:%!STATUS!",
                     STATUS_INSUFFICIENT_RESOURCES);
            StmPoolFree(collection, VOLATILE_COLLECTION_TAG);
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            collection->Header.Start(NODE_KIND_COLLECTION, true);
            collection->Root = root;
            collection->Guid = *guid;
            collection->Partitions = partitions;
            collection->PartitionCount = partitionCount;
            collection->Handles = 0;
            for (uint32_t i = 0; i < partitionCount; i++) {
                VolatilePartition *partition = &partitions[i];
                std::memset(static_cast<void *>(partition), 0, sizeof(*partition));
                partition->Header.Start(NODE_KIND_PARTITION, root->Header.IsVolatile());
                InitializeOwnedMutex(&partition->Mutex);
                // Both arguments are read as a UNICODE_STRING, so a plain name can be looked up,
                // and a VolatileRecord has to begin with its Name.
                RtlInitializeGenericTableAvl(
                    &partition->Records,
                    [](GenericAvlTable *, const void *first, const void *second) {
                        return CompareNames(static_cast<PCUNICODE_STRING>(first),
                                            static_cast<PCUNICODE_STRING>(second));
                    },
                    AllocateTableNode<VOLATILE_RECORD_TAG>, FreeTableNode<VOLATILE_RECORD_TAG>, nullptr);
                partition->Collection = collection;
            }
        }
    }
    // A failure takes the reserved entry out again; if it were left behind, the next open of this
    // GUID would find it and return a null collection as success.
    if (QV_FAILED(status)) {
        RtlDeleteElementGenericTableAvl(&root->Collections, &key);
        return status;
    }
    entry->Collection = collection;
    *result = collection;
    return STATUS_SUCCESS;
}

// Under the root's lock held exclusive: the collection of that GUID with one more handle.
STATUS OpenCollectionLocked(VolatileRoot *root, const GUID *guid, uint32_t partitionCount, STM_HANDLE *handle)
{
    // A store handle can still be open after VolatileDeleteStore, and a collection added now would
    // escape the deletion.
    if (root->Header.IsDeleted()) {
        return STATUS_KEY_DELETED;
    }
    VolatileCollection *collection;
    STATUS status = PtnCreateCollectionInternal(root, guid, partitionCount, &collection);
    if (QV_SUCCESS(status)) {
        collection->Handles++;
        *handle = collection;
    }
    return status;
}

// The collection of that GUID under a root handle, created when absent, with one more handle.
STATUS OpenCollectionHandle(STM_HANDLE handle, uint8_t isVolatile, const GUID *guid, uint32_t partitionCount,
                            STM_HANDLE *collection)
{
    VolatileRoot *root = AsRoot(handle);
    if (root == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    STATUS status = RefuseNonVolatile(isVolatile, STATUS_INVALID_PARAMETER_2);
    if (QV_SUCCESS(status)) {
        QvAcquireRwLockExclusive(&root->Lock);
        status = OpenCollectionLocked(root, guid, partitionCount, collection);
        QvReleaseRwLock(&root->Lock);
    }
    return status;
}

// Runs an operation on a collection under its root's lock held exclusive.
template <class Operation> STATUS UnderRootLock(STM_HANDLE handle, Operation operation)
{
    VolatileCollection *collection = AsCollection(handle);
    if (collection == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Kept apart because the operation may free the collection. The root stays valid for the
    // release, since a collection handle has to be closed before its store handle.
    VolatileRoot *root = collection->Root;
    QvAcquireRwLockExclusive(&root->Lock);
    operation(collection);
    QvReleaseRwLock(&root->Lock);
    return STATUS_SUCCESS;
}

} // namespace

STATUS CreateStoreRoot(void **root)
{
    VolatileRoot *created = nullptr;
    STATUS status = PtnCreateRoot(&created);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "PtnCreateRoot failed:%!STATUS!", status);
        return status;
    }
    *root = created;
    return STATUS_SUCCESS;
}

// Only the count is atomic and relaxed order gives no other ordering; the tests for zero in
// VolatileCloseStore and VolatileDeleteStore run with g_StoreSlotLock held exclusive.
void ReferenceStoreRoot(void *root)
{
    static_cast<VolatileRoot *>(root)->References.fetch_add(1, std::memory_order_relaxed);
}

// Frees the root without looking at its references, so no handle may still be open.
void FreeStoreRoot(void *root)
{
    FreeRoot(static_cast<VolatileRoot *>(root));
}

STATUS VolatileCloseStore(STM_HANDLE handle)
{
    VolatileRoot *root = AsRoot(handle);
    if (root == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    QvAcquireRwLockExclusive(&g_StoreSlotLock);
    // fetch_sub returns the count before the subtraction, so 1 means this was the last handle.
    // With two handles on a deleted store the first close gets 2 and leaves it, the second gets 1
    // and frees it. A live store keeps its data at zero for the next open.
    if (root->References.fetch_sub(1, std::memory_order_relaxed) == 1 && root->Header.IsDeleted()) {
        FreeRoot(root);
    }
    QvReleaseRwLock(&g_StoreSlotLock);
    return STATUS_SUCCESS;
}

// The data lives only in memory, so there is nothing to write out and the handle is not looked at.
STATUS VolatileFlushStore(STM_HANDLE)
{
    return STATUS_SUCCESS;
}

STATUS VolatileDeleteStore(STM_HANDLE handle)
{
    VolatileRoot *root = AsRoot(handle);
    if (root == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    QvAcquireRwLockExclusive(&g_StoreSlotLock);
    // A store already deleted has left its slot, so a second delete through a handle still open
    // ends in STATUS_NOT_FOUND.
    StoreSlot *holder = nullptr;
    for (StoreSlot &slot : g_StoreSlots) {
        if (slot.Root == root) {
            holder = &slot;
        }
    }
    if (holder == nullptr) {
        QvReleaseRwLock(&g_StoreSlotLock);
        return STATUS_NOT_FOUND;
    }
    *holder = StoreSlot{};
    // The lock order is slot lock, root lock, then each partition's mutex inside
    // DeletePartitionRecords; taking them the other way round elsewhere could deadlock.
    QvAcquireRwLockExclusive(&root->Lock);
    while (void *element = RtlEnumerateGenericTableAvl(&root->Collections, true)) {
        DeleteCollectionLocked(static_cast<CollectionEntry *>(element)->Collection);
    }
    root->Header.MarkDeleted();
    // Released before the root can be freed, since FreeRoot destroys this lock.
    QvReleaseRwLock(&root->Lock);
    if (root->References.load(std::memory_order_relaxed) == 0) {
        FreeRoot(root);
    }
    QvReleaseRwLock(&g_StoreSlotLock);
    return STATUS_SUCCESS;
}

STATUS VolatileCreateCollection(STM_HANDLE handle, uint8_t isVolatile, const GUID *guid,
                                uint32_t partitionCount, STM_HANDLE *collection)
{
    STATUS status = OpenCollectionHandle(handle, isVolatile, guid, partitionCount, collection);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "PtnCreateCollection failed:%!STATUS!", status);
    }
    return status;
}

// Opening does not report a missing collection: an unknown GUID gets a new one with a single
// partition, while an existing one keeps the count it was created with.
STATUS VolatileOpenCollection(STM_HANDLE handle, uint8_t isVolatile, const GUID *guid, STM_HANDLE *collection)
{
    STATUS status = OpenCollectionHandle(handle, isVolatile, guid, 1, collection);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "PtnCreateCollection failed:%!STATUS! collection:%!GUID!", status,
                 guid);
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "PtnOpenCollection failed:%!STATUS!", status);
    }
    return status;
}

STATUS VolatileCloseCollection(STM_HANDLE handle)
{
    return UnderRootLock(handle, [](VolatileCollection *collection) {
        // A live collection at zero handles stays in the root's table with its records, and is
        // found again by its GUID.
        if (--collection->Handles == 0 && collection->Header.IsDeleted()) {
            FreeCollection(collection);
        }
    });
}

// The caller's handle survives and still has to be closed; that close frees the collection if it
// is the last.
STATUS VolatileDeleteCollection(STM_HANDLE handle)
{
    return UnderRootLock(handle, DeleteCollectionLocked);
}

// Hands out the address of an array element without counting it, so the result is valid only while
// a handle of the collection is open. No lock is taken: the array and its count do not change
// between creation and FreeCollection.
STATUS VolatileOpenPartition(STM_HANDLE handle, uint32_t partition, STM_HANDLE *result)
{
    VolatileCollection *collection = AsCollection(handle);
    if (collection == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (partition >= collection->PartitionCount) {
        *result = nullptr;
        return STATUS_NOT_FOUND;
    }
    *result = &collection->Partitions[partition];
    return STATUS_SUCCESS;
}

STATUS VolatileClosePartition(STM_HANDLE)
{
    return STATUS_SUCCESS;
}
