#include "VolatileProvider.h"

#include "NameCache.h"
#include "Trace.h"
#include "VolatileOperations.h"

namespace {

const STM_CALLBACKS kVolatileProvider = {
    STM_CALLBACKS_REVISION,   0,
    VolatileOpenStore,        VolatileCloseStore,
    VolatileFlushStore,       VolatileDeleteStore,
    VolatileCreateCollection, VolatileOpenCollection,
    VolatileCloseCollection,  VolatileDeleteCollection,
    VolatileOpenPartition,    VolatileClosePartition,
    VolatileCreateRecord,     VolatileOpenRecord,
    VolatileCloseRecord,      VolatileDeleteRecord,
    VolatileWriteAttribute,   VolatileReadAttribute,
    VolatileDeleteAttribute,  VolatileOpenEnumeration,
    VolatileCloseEnumeration, VolatileEnumerate,
    VolatileEnumerate,
};

} // namespace

const STM_CALLBACKS *GetVolatileProvider()
{
    return &kVolatileProvider;
}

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
