// The volatile provider's process-wide set-up: the store slots and the name cache.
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
    }
    return status;
}

void UninitializeVolatileStores()
{
    UninitializeStoreSlots();
    NameCacheDestroy();
}
