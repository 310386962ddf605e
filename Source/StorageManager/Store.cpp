// StorageManager::Store: one store of a storage, and the single collection object per GUID.
#include "CollectionTable.h"
#include "ProviderDeletion.h"
#include "StorageObjects.h"
#include "Trace.h"

namespace StorageManager {

// Construction opens nothing in the provider: Initialize sets m_Stm and m_Handle, and Flush,
// Delete and OpenCollection rely on both.
Store::Store(StoreDefinition *definition) : m_Guid(*definition->Guid), m_Definition(definition) {}

Store::~Store()
{
    // Initialize leaves m_Handle null when the provider refuses the open, so a store that never
    // opened has nothing to close.
    if (m_Handle != nullptr) {
        m_Stm->CloseStore(m_Handle);
    }
}

STATUS Store::QueryInterface(uint32_t interfaceId, void **object)
{
    STATUS status = FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Store::QueryInterface id:%u failed:%!STATUS!", interfaceId,
                 status);
    }
    return status;
}

STATUS Store::Flush()
{
    STATUS status = m_Stm->FlushStore(m_Handle);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "FlushStore failed:%!STATUS!", status);
    }
    return status;
}

STATUS Store::Delete()
{
    QvRwLock *lock = StoreSlotLock();
    // Held exclusively across the whole provider deletion; the status is kept in a local so the
    // lock is released on failure too.
    QvAcquireRwLockExclusive(lock);
    STATUS status = DeleteProviderStore(m_Stm, m_Handle);
    QvReleaseRwLock(lock);
    return status;
}

STATUS Store::OpenCollection(const GUID *guid, ICollection **result)
{
    CollectionDefinition *definition = nullptr;
    // The second loop condition ends the search at the first match. A GUID that the store's
    // definition does not list is refused below without asking the provider.
    for (uint32_t i = 0; i < m_Definition->CollectionCount && definition == nullptr; i++) {
        if (*m_Definition->Collections[i].Guid == *guid) {
            definition = &m_Definition->Collections[i];
        }
    }
    if (definition == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Invalid collection guid:%!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    // The store is passed twice, as owner and as parent, because this collection sits directly
    // beneath it.
    STATUS status = CreateAndInitializeCollection(this, this, m_Handle, definition, result);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "StorageManager::CreateAndInitializeCollection failed:%!STATUS!",
                 status);
    }
    return status;
}

STATUS CreateAndInitializeCollection(Store *store, IObject *parent, STM_HANDLE parentHandle,
                                     CollectionDefinition *definition, ICollection **result)
{
    // The parent is part of the key, so the same collection GUID under two parents gives two
    // separate collection objects.
    const CollectionKey key{*definition->Guid, parent};
    ReentrantMutex *mutex = CollectionTableMutex();
    // Held from the look-up until Initialize has finished, so no other thread going through here
    // can pick up a collection that is only half set up. Being reentrant, it can be taken again by
    // this thread, for instance during the Release below.
    AcquireReentrantMutex(mutex);
    bool isNew = false;
    // Finds the existing element or adds one, and isNew tells which. A new element names no
    // collection yet, so isNew is tested before its pointer is followed; an old one is shared only
    // if TryAddRef still gets a reference.
    CollectionElement *element = InsertCollectionElement(&key, &isNew);
    STATUS status = STATUS_SUCCESS;
    if (element == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "InsertElementToTable failed:%!STATUS!", status);
    } else if (!isNew && element->Collection->TryAddRef()) {
        *result = element->Collection;
    } else if (auto *collection = new Collection(store, parent, parentHandle, definition);
               collection == nullptr) {
        // A new element, or one whose collection is being destroyed: that one removes the element
        // only while it still names it, so the new collection takes its place.
        status = STATUS_INSUFFICIENT_RESOURCES;
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "StorageManager::Collection failed:%!STATUS!", status);
        // Only an element added by this call is taken back; an older one is left to the collection
        // being destroyed, which still finds itself named there.
        if (isNew) {
            RemoveCollectionElement(&key);
        }
    } else {
        // The element must name the collection before Initialize runs: if that fails, the Release
        // below ends a collection that the element names, which is the condition for removing it.
        element->Collection = collection;
        status = collection->Initialize();
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Collection::Initialize failed:%!STATUS!", status);
            collection->Release();
        } else {
            *result = collection;
        }
    }
    ReleaseReentrantMutex(mutex);
    return status;
}

} // namespace StorageManager
