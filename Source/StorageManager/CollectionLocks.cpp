// A collection's partitions: which partition an index value's record lives in, the partition
// locks its callers take, and writing and finding records partition by partition.
#include "Crc32.h"
#include "RecordValidation.h"
#include "StorageObjects.h"
#include "Trace.h"

namespace StorageManager {

namespace {
// The running CRC-32 value a partition computation continues from.
constexpr uint32_t PARTITION_CRC_SEED = 71;
} // namespace

// Fetches the lock slots first, because their number becomes the partition count given to the
// provider. A well-known collection with 8 slots is created with 8 partitions, and one served on
// demand with 1.
STATUS Collection::Initialize()
{
    STATUS status = GetLocks(&m_Guid, &m_Slots, &m_PartitionCount);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "GetLocks failed:%!STATUS! collection:%!GUID!", status, &m_Guid);
        return status;
    }
    status = m_Names.Build(m_Definition->Record);
    if (QV_SUCCESS(status)) {
        status = m_Stm->CreateCollection(m_ParentHandle, m_Definition->Volatile, &m_Guid, m_PartitionCount,
                                         &m_Handle);
        if (QV_FAILED(status)) {
            // Whatever the failed call left here is cleared, since the destructor closes a handle
            // that is not null.
            m_Handle = nullptr;
        }
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "::OpenCollection failed:%!STATUS!", status);
    }
    return status;
}

// Hashes the raw index bytes, so equal values reach the same partition and the same lock. With 8
// partitions a CRC of 29 gives 29 % 8 = 5; with one partition the result is 0. A successful
// Initialize guarantees a nonzero count. Changing the seed or the count would make lookups miss
// records already stored elsewhere.
STATUS Collection::GetPartition(const RecordDescriptorEntry *index, RecordLocation *location)
{
    const uint32_t crc = RtlComputeCrc32(PARTITION_CRC_SEED, index->Buffer, index->Length);
    location->CollectionGuid = &m_Guid;
    location->Partition = crc % m_PartitionCount;
    return STATUS_SUCCESS;
}

STATUS Collection::LockPartitionShared(const RecordDescriptorEntry *index, RecordLocation *location)
{
    // GetPartition has no failing path, so its result is ignored. The location it fills is what
    // UnlockPartition needs later, without hashing the index again.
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
    // The partition number comes back from the caller, so it is checked before it indexes the
    // slots; with 8 partitions, 7 is the highest accepted.
    if (location->Partition >= m_PartitionCount) {
        return STATUS_INVALID_PARAMETER;
    }
    UnlockSlot(&m_Slots[location->Partition]);
    return STATUS_SUCCESS;
}

STATUS Collection::WriteRecord(RecordDescriptor *descriptor, IRecord **result)
{
    STATUS status = ValidateRecordDescriptorForWrite(descriptor, m_Definition->Record);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Record::ValidateRecordDescriptorForWrite failed:%!STATUS!",
                 status);
        return status;
    }
    RecordLocation location;
    // Entry 0 is the index, the value FindRecordByIndex hashes too, so the record lands where a
    // later find looks.
    GetPartition(&descriptor->Entries[0], &location);
    STM_HANDLE partition = nullptr;
    status = m_Stm->OpenPartition(m_Handle, location.Partition, &partition);
    if (QV_FAILED(status)) {
        return status;
    }
    status = InsertNewRecord(descriptor, partition, result);
    // Closed on success and failure alike; the record object works through its own handle.
    m_Stm->ClosePartition(partition);
    return status;
}

STATUS Collection::FindRecordByIndex(const RecordDescriptorEntry *index, IRecord **result)
{
    RecordName name;
    STATUS status = name.Build(index, RecordName::Use::Find);
    if (QV_FAILED(status)) {
        return status;
    }
    RecordLocation location;
    GetPartition(index, &location);
    STM_HANDLE partition = nullptr;
    status = m_Stm->OpenPartition(m_Handle, location.Partition, &partition);
    if (QV_FAILED(status)) {
        return status;
    }
    STM_HANDLE handle = nullptr;
    status = m_Stm->OpenRecord(partition, name.Get(), &handle);
    m_Stm->ClosePartition(partition);
    // Both codes mean there is no such record. That is an ordinary answer, so it is folded into
    // one status and not traced.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_NOT_FOUND) {
        return STATUS_NOT_FOUND;
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "OpenRecord failed:%!STATUS!", status);
        return status;
    }
    // Passing false marks the record as existing, so a lack of memory closes the handle but leaves
    // the record in place.
    status = CreateAndInitializeRecord(handle, false, result);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "CreateAndInitializeRecord failed:%!STATUS!", status);
    }
    return status;
}

} // namespace StorageManager
