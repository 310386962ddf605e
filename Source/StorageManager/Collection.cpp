// StorageManager::Collection: one collection of a store, its partitions and their locks.
#include "CollectionTable.h"
#include "Crc32.h"
#include "StorageObjects.h"
#include "Trace.h"

namespace StorageManager {

namespace {
// The running CRC-32 value a partition computation continues from.
constexpr uint32_t PARTITION_CRC_SEED = 71;
} // namespace

Collection::Collection(Store *store, CollectionDefinition *definition, LockSlot *slots,
                       uint32_t partitionCount)
    : m_Guid(*definition->Guid), m_Definition(definition), m_Store(store), m_Stm(store->Provider()),
      m_StoreHandle(store->Handle()), m_Slots(slots), m_PartitionCount(partitionCount)
{
    m_Store->AddRef();
}

Collection::~Collection()
{
    ReentrantMutex *mutex = CollectionTableMutex();
    AcquireReentrantMutex(mutex);
    const CollectionKey key = Key();
    CollectionElement *element = LookupCollectionElement(&key);
    if (element != nullptr && element->Collection == this) {
        RemoveCollectionElement(&key);
    }
    ReleaseReentrantMutex(mutex);
    if (m_Handle != nullptr) {
        m_Stm->CloseCollection(m_Handle);
    }
    m_Store->Release();
}

CollectionKey Collection::Key()
{
    return CollectionKey{m_Guid, static_cast<IObject *>(m_Store)};
}

STATUS Collection::Initialize()
{
    STATUS status = m_Names.Build(m_Definition->Record);
    if (QV_SUCCESS(status)) {
        status = m_Stm->CreateCollection(m_StoreHandle, m_Definition->Volatile, &m_Guid, m_PartitionCount,
                                         &m_Handle);
        if (QV_FAILED(status)) {
            m_Handle = nullptr;
        }
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "::OpenCollection failed:%!STATUS!", status);
    }
    return status;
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
    STATUS status = m_Stm->DeleteCollection(m_Handle);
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

STATUS Collection::GetPartition(const RecordDescriptorEntry *index, RecordLocation *location)
{
    const uint32_t crc = RtlComputeCrc32(PARTITION_CRC_SEED, index->Buffer, index->Length);
    location->CollectionGuid = &m_Guid;
    location->Partition = crc % m_PartitionCount;
    return STATUS_SUCCESS;
}

STATUS Collection::LockPartitionShared(const RecordDescriptorEntry *index, RecordLocation *location)
{
    GetPartition(index, location);
    LockSlotShared(&m_Slots[location->Partition]);
    return STATUS_SUCCESS;
}

STATUS Collection::LockPartitionExclusive(const RecordDescriptorEntry *index, RecordLocation *location)
{
    GetPartition(index, location);
    LockSlotExclusive(&m_Slots[location->Partition]);
    return STATUS_SUCCESS;
}

STATUS Collection::UnlockPartition(const RecordLocation *location)
{
    if (location->Partition >= m_PartitionCount) {
        return STATUS_INVALID_PARAMETER;
    }
    UnlockSlot(&m_Slots[location->Partition]);
    return STATUS_SUCCESS;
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
    if (isNew) {
        STATUS deleted = m_Stm->DeleteRecord(handle);
        if (QV_FAILED(deleted)) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "DeleteRecord failed:%!STATUS!", deleted);
            status = STATUS_QV_STORAGE_CHECK_FAILED;
        }
    }
    m_Stm->CloseRecord(handle);
    return status;
}

} // namespace StorageManager
