// StorageManager::Storage: the stores of one storage definition, one object per slot.
#include "StorageObjects.h"
#include "Trace.h"

namespace StorageManager {

Storage::Storage(StorageDefinition *definition) : m_Definition(definition) {}

Storage::~Storage()
{
    // Each filled slot owns one reference, given back here; a store that callers still hold lives
    // on. m_Count is destroyed only after this body, so the storage manager stays set up while the
    // stores are released.
    for (Store *&slot : m_Slots) {
        if (slot != nullptr) {
            slot->Release();
            slot = nullptr;
        }
    }
}

// Returns the status unchanged, so a caller can log and return in one expression.
STATUS ReportQueryInterface(STATUS status, const char *message)
{
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, message, status);
    }
    return status;
}

STATUS Storage::QueryInterface(uint32_t interfaceId, void **object)
{
    return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
}

STATUS Storage::OpenStore(const GUID *guid, IStore **result)
{
    // The position in the definition is also the slot index, so a GUID listed twice would resolve
    // to its first entry.
    uint32_t position = 0;
    while (position < m_Definition->StoreCount && !(*m_Definition->Stores[position]->Guid == *guid)) {
        position++;
    }
    if (position == m_Definition->StoreCount) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Invalid store guid:%!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    QvRwLock *lock = StoreSlotLock();
    QvAcquireRwLockShared(lock);
    Store *store = m_Slots[position];
    if (store != nullptr) {
        // The reference is taken before the lock is released; otherwise the store could be removed
        // and freed between the two.
        store->AddRef();
        QvReleaseRwLock(lock);
        *result = store;
        return STATUS_SUCCESS;
    }
    QvReleaseRwLock(lock);

    STATUS status = STATUS_SUCCESS;
    QvAcquireRwLockExclusive(lock);
    // The slot is read again because another thread may have filled it between the shared and the
    // exclusive lock; without this, two objects could exist for one store.
    store = m_Slots[position];
    if (store == nullptr) {
        store = new Store(m_Definition->Stores[position]);
        if (store == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "StorageManager::Store failed:%!STATUS!", status);
        } else if (status = store->Initialize(); QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Store::Initialize failed:%!STATUS!", status);
            store->Release();
            store = nullptr;
        } else {
            // Only an initialized store enters the slot, which keeps the creation reference. The
            // AddRef below is the caller's own. After a failure the slot stays empty, so a later
            // open tries again.
            m_Slots[position] = store;
        }
    }
    if (store != nullptr) {
        store->AddRef();
        *result = store;
    }
    QvReleaseRwLock(lock);
    return status;
}

STATUS MakeStorage(StorageDefinition *definition, IStorage **storage)
{
    // The count limit is what keeps OpenStore's index inside m_Slots, which has
    // STORAGE_MAXIMUM_STORES entries.
    if (definition == nullptr || storage == nullptr || definition->StoreCount > STORAGE_MAXIMUM_STORES) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Invalid storage definition:%!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    // The object comes before the set-up so that its count is already held; otherwise the last
    // object going on another thread could tear down what was just set up.
    auto *created = new Storage(definition);
    if (created == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "StorageManager::Storage ctor failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = InitializeStorageManager();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "InitializeStorageManager failed:%!STATUS!", status);
        created->Release();
        return status;
    }
    *storage = created;
    return STATUS_SUCCESS;
}

} // namespace StorageManager
