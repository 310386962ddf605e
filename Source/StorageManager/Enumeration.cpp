// StorageManager::Enumeration: every record of a collection, partition after partition.
#include "StorageObjects.h"
#include "Trace.h"

namespace StorageManager {

Enumeration::Enumeration(Collection *collection)
    : m_Collection(collection), m_Stm(collection->Provider()), m_Location{collection->Guid(), 0}
{
    // This reference also keeps m_Location valid, since its GUID pointer points into the
    // collection.
    m_Collection->AddRef();
}

Enumeration::~Enumeration()
{
    // Handles are closed from the inside out: the enumeration, then the partition it runs on, and
    // then the collection is let go.
    if (m_Enumeration != nullptr) {
        m_Stm->CloseEnumeration(m_Enumeration);
    }
    if (m_Partition != nullptr) {
        m_Stm->ClosePartition(m_Partition);
    }
    m_Collection->Release();
}

STATUS Enumeration::QueryInterface(uint32_t interfaceId, void **object)
{
    return ReportQueryInterface(FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED),
                                "Enumeration::QueryInterface failed:%!STATUS!");
}

STATUS Enumeration::OpenProviderEnumeration()
{
    STATUS status = m_Stm->OpenEnumeration(m_Partition, 0, &m_Enumeration);
    if (QV_FAILED(status)) {
        // A null handle tells the destructor and Next that no enumeration is open.
        m_Enumeration = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "OpenEnumeration failed:%!STATUS! collection:%!GUID!", status,
                 m_Collection->Guid());
    }
    return status;
}

// Works once per object. The flag is set before anything is opened, so a second call is refused
// even if the first one failed.
STATUS Enumeration::First(IRecord **record)
{
    if (m_Started) {
        return STATUS_INVALID_PARAMETER;
    }
    m_Started = true;
    m_Location.Partition = 0;
    STATUS status = m_Stm->OpenPartition(m_Collection->Handle(), 0, &m_Partition);
    if (QV_FAILED(status)) {
        m_Partition = nullptr;
        m_Ended = true;
        return status;
    }
    status = OpenProviderEnumeration();
    if (QV_FAILED(status)) {
        // The partition stays open here and is closed by the destructor.
        m_Ended = true;
        return status;
    }
    return FindFirstRecord(record);
}

// Closes the current partition's enumeration and opens one on the next partition;
// STATUS_NOT_FOUND past the last.
STATUS Enumeration::MoveToNextPartition()
{
    m_Stm->CloseEnumeration(m_Enumeration);
    m_Enumeration = nullptr;
    // This status stands unless the next partition opens, so running past the end and failing to
    // open a partition both end the walk with STATUS_NOT_FOUND.
    STATUS status = STATUS_NOT_FOUND;
    const uint32_t next = m_Location.Partition + 1;
    STM_HANDLE partition = nullptr;
    if (next < m_Collection->PartitionCount() &&
        QV_SUCCESS(m_Stm->OpenPartition(m_Collection->Handle(), next, &partition))) {
        // The next partition is opened while the current one is still open, so the handles can be
        // compared. Getting the same handle back means there was no advance; the extra open is
        // closed again and the walk ends instead of repeating the same records.
        if (partition == m_Partition) {
            m_Stm->ClosePartition(partition);
        } else {
            status = STATUS_SUCCESS;
        }
    }
    m_Stm->ClosePartition(m_Partition);
    m_Partition = nullptr;
    if (QV_FAILED(status)) {
        m_Ended = true;
        return status;
    }
    m_Partition = partition;
    m_Location.Partition = next;
    status = OpenProviderEnumeration();
    if (QV_FAILED(status)) {
        m_Ended = true;
    }
    return status;
}

// Loops because partitions may be empty. If partition 0 has run out, 1 is empty and 2 holds a
// record, the first pass on 1 gets STATUS_NOT_FOUND, moves to 2 and returns that record.
STATUS Enumeration::FindFirstRecord(IRecord **record)
{
    for (;;) {
        STM_HANDLE handle = nullptr;
        STATUS status = m_Stm->EnumerateFirst(m_Enumeration, &handle);
        if (QV_SUCCESS(status)) {
            status = m_Collection->CreateAndInitializeRecord(handle, false, record);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_STORAGE, "CreateAndInitializeRecord failed:%!STATUS!", status);
            }
            return status;
        }
        // Other errors leave the enumeration open and m_Ended unset, so they are not mistaken for
        // the end of the collection.
        if (status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Failed to find record:%!STATUS! collection:%!GUID!", status,
                     m_Collection->Guid());
            return status;
        }
        status = MoveToNextPartition();
        if (QV_FAILED(status)) {
            return status;
        }
    }
}

STATUS Enumeration::Next(IRecord **record)
{
    // Checked first, because the end of the walk also leaves m_Enumeration null, and that must
    // read as no more records and not as misuse.
    if (m_Ended) {
        return STATUS_NOT_FOUND;
    }
    // Null without m_Ended means First has not been called.
    if (m_Enumeration == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Checking enumeration context failed:%!STATUS!",
                 STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    STM_HANDLE handle = nullptr;
    STATUS status = m_Stm->EnumerateNext(m_Enumeration, &handle);
    if (status == STATUS_NOT_FOUND) {
        status = MoveToNextPartition();
        // A fresh provider enumeration has no current record, so the new partition starts with
        // EnumerateFirst.
        return QV_SUCCESS(status) ? FindFirstRecord(record) : status;
    }
    if (QV_FAILED(status)) {
        return status;
    }
    status = m_Collection->CreateAndInitializeRecord(handle, false, record);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "CreateAndInitializeRecord failed:%!STATUS!", status);
    }
    return status;
}

} // namespace StorageManager
