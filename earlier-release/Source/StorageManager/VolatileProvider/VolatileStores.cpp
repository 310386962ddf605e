// Store roots and collections of the volatile provider: a store is a root key of the key tree,
// and a collection is a subkey of its store (or, as a sub-collection, of its record) named by its
// GUID's braced text.
#include "KeyTree.h"
#include "Rtl.h"
#include "StoreSlots.h"
#include "Trace.h"
#include "VolatileNodes.h"
#include "VolatileOperations.h"

STATUS CreateStoreRoot(void **root)
{
    VolatileKey *key = nullptr;
    STATUS status = KeyCreateRoot(1, &key);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "KeyCreateRoot failed:%!STATUS!", status);
        return status;
    }
    *root = key;
    return STATUS_SUCCESS;
}

// Root keys are not counted: they live until the provider is torn down.
void ReferenceStoreRoot(void *) {}

void FreeStoreRoot(void *root)
{
    KeyFreeRoot(static_cast<VolatileKey *>(root));
}

STATUS VolatileCloseStore(STM_HANDLE)
{
    return STATUS_SUCCESS;
}

STATUS VolatileFlushStore(STM_HANDLE)
{
    return STATUS_SUCCESS;
}

STATUS VolatileCreateCollection(STM_HANDLE parent, uint8_t isVolatile, const GUID *guid, STM_HANDLE *handle)
{
    STATUS status = RefuseNonVolatile(isVolatile, STATUS_INVALID_PARAMETER_2);
    if (QV_FAILED(status)) {
        return status;
    }
    UNICODE_STRING name{};
    status = RtlStringFromGUID(guid, &name);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "RtlStringFromGUID failed:%!STATUS!", status);
        return status;
    }
    VolatileKey *key = nullptr;
    uint8_t created = 0;
    status = KeyCreate(static_cast<VolatileKey *>(parent), &name, &key, &created);
    RtlFreeUnicodeString(&name);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "KeyCreate failed:%!STATUS!", status);
        return status;
    }
    *handle = key;
    return STATUS_SUCCESS;
}
