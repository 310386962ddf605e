// Writing a new record into a collection and finding one by its index value.
#include "RecordValidation.h"
#include "StorageObjects.h"
#include "Trace.h"

namespace StorageManager {

STATUS Collection::WriteRecordToStore(const RecordDescriptorEntry *index, STM_HANDLE partition,
                                      STM_HANDLE *record)
{
    RecordName name;
    STATUS status = name.Build(index, RecordName::Use::Write);
    if (QV_FAILED(status)) {
        return status;
    }
    uint8_t created = 0;
    status = m_Stm->CreateRecord(partition, name.Get(), m_Definition->Volatile, record, &created);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "CreateRecord failed:%!STATUS!", status);
        return status;
    }
    if (created == 0) {
        m_Stm->CloseRecord(*record);
        status = STATUS_QV_STORAGE_CHECK_FAILED;
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Create key check failed:%!STATUS!", status);
    }
    return status;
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
    GetPartition(&descriptor->Entries[0], &location);
    STM_HANDLE partition = nullptr;
    status = m_Stm->OpenPartition(m_Handle, location.Partition, &partition);
    if (QV_FAILED(status)) {
        return status;
    }
    STM_HANDLE handle = nullptr;
    status = WriteRecordToStore(&descriptor->Entries[0], partition, &handle);
    m_Stm->ClosePartition(partition);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "WriteRecordToStore failed:%!STATUS! collection:%!GUID!", status,
                 &m_Guid);
        return status;
    }
    IRecord *record = nullptr;
    status = CreateAndInitializeRecord(handle, true, &record);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "CreateAndInitializeRecord failed:%!STATUS!", status);
        return status;
    }
    auto *created = static_cast<Record *>(record);
    status = created->Insert(descriptor);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Record::Insert failed:%!STATUS!", status);
        m_Stm->DeleteRecord(created->Handle());
        record->Release();
        return status;
    }
    if (result != nullptr) {
        *result = record;
    } else {
        record->Release();
    }
    return STATUS_SUCCESS;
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
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_NOT_FOUND) {
        return STATUS_NOT_FOUND;
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "OpenRecord failed:%!STATUS!", status);
        return status;
    }
    status = CreateAndInitializeRecord(handle, false, result);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "CreateAndInitializeRecord failed:%!STATUS!", status);
    }
    return status;
}

} // namespace StorageManager
