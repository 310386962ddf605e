// Opening a store's provider store.
#include "StorageObjects.h"
#include "Trace.h"
#include "VolatileProvider.h"

namespace StorageManager {

STATUS Store::Initialize()
{
    const STM_CALLBACKS *provider = GetVolatileProvider();
    // The major revision must match exactly; the minor one is only logged. m_Stm is set after this
    // check, so a mismatched table is never called.
    if (provider->Revision != STM_CALLBACKS_REVISION) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Unsupported STM calbacks revision <%u,%u>", provider->Revision,
                 provider->MinorRevision);
        return STATUS_REVISION_MISMATCH;
    }
    m_Stm = provider;
    uint8_t created = 0;
    STATUS status = m_Stm->OpenStore(&m_Guid, &created, &m_Handle);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "OpenStore failed:%!STATUS!", status);
        // Whatever the failed open left here is dropped, so the destructor does not close it.
        m_Handle = nullptr;
    }
    return status;
}

} // namespace StorageManager
