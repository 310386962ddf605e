// A collection's own lock: the collection is made directly under its parent, and records are
// written with the lock held exclusive.
#include "RecordValidation.h"
#include "StorageObjects.h"
#include "Trace.h"

namespace StorageManager {

STATUS Collection::Initialize()
{
    STATUS status = m_Names.Build(m_Definition->Record);
    if (QV_SUCCESS(status)) {
        status = m_Stm->CreateCollection(m_ParentHandle, m_Definition->Volatile, &m_Guid, &m_Handle);
        if (QV_FAILED(status)) {
            m_Handle = nullptr;
        }
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "::OpenCollection failed:%!STATUS!", status);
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
    WriteHold hold(m_Lock.Get());
    return InsertNewRecord(descriptor, m_Handle, result);
}

} // namespace StorageManager
