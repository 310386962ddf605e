// Deleting a record, with its collection's lock held exclusive.
#include "ProviderDeletion.h"
#include "StorageObjects.h"
#include "Trace.h"

namespace StorageManager {

STATUS Record::Delete()
{
    WriteHold hold(m_Collection->Lock());
    STATUS status = DeleteProviderRecord(m_Collection->Provider(), m_Handle);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "DeleteRecord failed:%!STATUS!", status);
    }
    return status;
}

} // namespace StorageManager
