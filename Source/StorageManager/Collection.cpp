// StorageManager::Collection: one collection of a store or of a record, and its record objects.
#include "CollectionTable.h"
#include "ProviderDeletion.h"
#include "StorageObjects.h"
#include "Trace.h"

namespace StorageManager {

// The GUID is copied, so the table key does not depend on the definition later, while the
// definition itself is kept as a pointer and must outlive the collection. No provider collection
// is open yet: Initialize sets m_Handle and the partition count, and has to succeed before records
// are used.
Collection::Collection(Store *store, IObject *parent, STM_HANDLE parentHandle,
                       CollectionDefinition *definition)
    : m_Guid(*definition->Guid), m_Definition(definition), m_Store(store), m_Parent(parent),
      m_Stm(store->Provider()), m_ParentHandle(parentHandle)
{
    m_Store->AddRef();
    m_Parent->AddRef();
}

Collection::~Collection()
{
    ReentrantMutex *mutex = CollectionTableMutex();
    AcquireReentrantMutex(mutex);
    const CollectionKey key = Key();
    CollectionElement *element = LookupCollectionElement(&key);
    // Delete may already have dropped the entry, and a newer collection may since have been
    // registered under the same key, so the entry goes only if it still points at this object.
    if (element != nullptr && element->Collection == this) {
        RemoveCollectionElement(&key);
    }
    ReleaseReentrantMutex(mutex);
    // The handle is null when Initialize failed or was not called.
    if (m_Handle != nullptr) {
        m_Stm->CloseCollection(m_Handle);
    }
    m_Parent->Release();
    m_Store->Release();
}

CollectionKey Collection::Key()
{
    return CollectionKey{m_Guid, m_Parent};
}

STATUS Collection::QueryInterface(uint32_t interfaceId, void **object)
{
    return ReportQueryInterface(FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED),
                                "Collection::QueryInterface failed:%!STATUS!");
}

STATUS Collection::Delete()
{
    ReentrantMutex *mutex = CollectionTableMutex();
    AcquireReentrantMutex(mutex);
    // The mutex spans the provider's deletion and the table removal, so a lookup made under it
    // cannot fall between the two. If the provider fails, the entry stays.
    STATUS status = DeleteProviderCollection(m_Stm, m_Handle);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "DeleteCollection failed:%!STATUS!", status);
    } else {
        // The GUID now names a new collection; this one lives on for its holders.
        const CollectionKey key = Key();
        CollectionElement *element = LookupCollectionElement(&key);
        if (element != nullptr && element->Collection == this) {
            RemoveCollectionElement(&key);
        }
    }
    ReleaseReentrantMutex(mutex);
    return status;
}

STATUS Collection::EnumerationOpen(IEnumeration **result)
{
    auto *enumeration = new Enumeration(this);
    if (enumeration == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "StorageManager::Enumeration failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "CreateAndInitializeEnumeration failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *result = enumeration;
    return STATUS_SUCCESS;
}

STATUS Collection::CreateAndInitializeRecord(STM_HANDLE handle, bool isNew, IRecord **result)
{
    auto *record = new Record(this, handle);
    if (record != nullptr) {
        *result = record;
        return STATUS_SUCCESS;
    }
    STATUS status = STATUS_INSUFFICIENT_RESOURCES;
    QV_TRACE(TRACE_ERROR, FAC_STORAGE, "StorageManager::Record failed:%!STATUS!", status);
    // A record that was found or enumerated already existed and merely loses its handle; one just
    // created would stay behind without attributes, so it is deleted.
    if (isNew) {
        STATUS deleted = DeleteProviderRecord(m_Stm, handle);
        if (QV_FAILED(deleted)) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "DeleteRecord failed:%!STATUS!", deleted);
            // A failed deletion outranks the lack of memory, because the empty record then remains
            // in the store.
            status = STATUS_QV_STORAGE_CHECK_FAILED;
        }
    }
    // Deletion needs the open handle, so the close comes last.
    m_Stm->CloseRecord(handle);
    return status;
}

} // namespace StorageManager
