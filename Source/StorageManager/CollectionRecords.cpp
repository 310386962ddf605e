// Writing a new record into a collection.
#include "ProviderDeletion.h"
#include "StorageObjects.h"
#include "Trace.h"

namespace StorageManager {

STATUS Collection::WriteRecordToStore(const RecordDescriptorEntry *index, STM_HANDLE container,
                                      STM_HANDLE *record)
{
    RecordName name;
    STATUS status = name.Build(index, RecordName::Use::Write);
    if (QV_FAILED(status)) {
        return status;
    }
    uint8_t created = 0;
    status = m_Stm->CreateRecord(container, name.Get(), m_Definition->Volatile, record, &created);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "CreateRecord failed:%!STATUS!", status);
        return status;
    }
    // The call can succeed without having made a new record. The handle is then closed and the
    // insert fails here, before InsertNewRecord could write attributes over a record that was
    // already there.
    if (created == 0) {
        m_Stm->CloseRecord(*record);
        status = STATUS_QV_STORAGE_CHECK_FAILED;
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Create key check failed:%!STATUS!", status);
    }
    return status;
}

STATUS Collection::InsertNewRecord(RecordDescriptor *descriptor, STM_HANDLE container, IRecord **result)
{
    STM_HANDLE handle = nullptr;
    STATUS status = WriteRecordToStore(&descriptor->Entries[0], container, &handle);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "WriteRecordToStore failed:%!STATUS! collection:%!GUID!", status,
                 &m_Guid);
        return status;
    }
    IRecord *record = nullptr;
    // On failure the handle is already closed and the new record's deletion attempted, so there is
    // nothing left to undo here.
    status = CreateAndInitializeRecord(handle, true, &record);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "CreateAndInitializeRecord failed:%!STATUS!", status);
        return status;
    }
    // The cast holds because CreateAndInitializeRecord makes nothing but Record objects.
    auto *created = static_cast<Record *>(record);
    status = created->Insert(descriptor);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Record::Insert failed:%!STATUS!", status);
        // A half-written record must not stay in the collection. Deletion comes before Release,
        // because dropping the last reference closes the handle that the deletion uses.
        DeleteProviderRecord(m_Stm, created->Handle());
        record->Release();
        return status;
    }
    // The object's reference passes to the caller; without a result pointer it is dropped, which
    // frees the object but keeps the stored record.
    if (result != nullptr) {
        *result = record;
    } else {
        record->Release();
    }
    return STATUS_SUCCESS;
}

} // namespace StorageManager
