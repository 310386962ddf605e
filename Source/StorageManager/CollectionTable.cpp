/*
 * Keeps a process-wide AVL tree that maps a GUID and owner pointer to the live collection object.
 * Initialization must come before any other call, and the functions here do not take the mutex
 * themselves: a caller acquires it through CollectionTableMutex and holds it across a lookup and
 * whatever it does with the element.
 */
#include "CollectionTable.h"

#include <cstring>

#include "GenericAvlTable.h"

namespace {

constexpr uint32_t COLLECTION_TABLE_TAG = PoolTag("StCt");

GenericAvlTable g_Table;
ReentrantMutex g_Mutex;

GENERIC_COMPARE_RESULTS CompareKeys(GenericAvlTable *, const void *first, const void *second)
{
    // Byte order is enough to keep the tree sorted; it has no other meaning.
    return CompareMemoryGeneric(first, second, sizeof(CollectionKey));
}

void *AllocateElement(GenericAvlTable *, uint32_t size)
{
    void *block = AllocatePool(NonPagedPool, size, COLLECTION_TABLE_TAG);
    if (block != nullptr) {
        std::memset(block, 0, size);
    }
    return block;
}

void FreeElement(GenericAvlTable *, void *block)
{
    FreePool(block, COLLECTION_TABLE_TAG);
}

} // namespace

STATUS InitializeCollectionTable()
{
    InitializeReentrantMutex(&g_Mutex);
    RtlInitializeGenericTableAvl(&g_Table, CompareKeys, AllocateElement, FreeElement, nullptr);
    return STATUS_SUCCESS;
}

void UninitializeCollectionTable()
{
    // Restarting the enumeration each time yields the first remaining element, so deleting it
    // cannot upset the walk.
    while (void *element = RtlEnumerateGenericTableAvl(&g_Table, true)) {
        RtlDeleteElementGenericTableAvl(&g_Table, element);
    }
    DestroyReentrantMutex(&g_Mutex);
}

ReentrantMutex *CollectionTableMutex()
{
    return &g_Mutex;
}

CollectionElement *InsertCollectionElement(const CollectionKey *key, bool *created)
{
    CollectionElement element{*key, nullptr};
    return static_cast<CollectionElement *>(
        RtlInsertElementGenericTableAvl(&g_Table, &element, sizeof(element), created));
}

CollectionElement *LookupCollectionElement(const CollectionKey *key)
{
    return static_cast<CollectionElement *>(RtlLookupElementGenericTableAvl(&g_Table, key));
}

void RemoveCollectionElement(const CollectionKey *key)
{
    RtlDeleteElementGenericTableAvl(&g_Table, key);
}
