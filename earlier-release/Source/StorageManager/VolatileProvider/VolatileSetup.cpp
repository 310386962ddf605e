// The volatile provider's process-wide set-up: the store slots, the name cache and the key tree's
// list of enumerations.
#include "KeyTree.h"
#include "NameCache.h"
#include "StoreSlots.h"
#include "Trace.h"
#include "VolatileProvider.h"

STATUS InitializeVolatileStores()
{
    InitializeStoreSlots();
    STATUS status = NameCacheInitialize();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "NameCacheInitialize failed:%!STATUS!", status);
        UninitializeStoreSlots();
        return status;
    }
    status = KeyInitialize();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "KeyInitialize failed:%!STATUS!", status);
        NameCacheDestroy();
        UninitializeStoreSlots();
    }
    return status;
}

void UninitializeVolatileStores()
{
    KeyUninitialize();
    UninitializeStoreSlots();
    NameCacheDestroy();
}
