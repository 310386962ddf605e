// Making a storage over a storage definition.
#include "StorageObjects.h"
#include "Trace.h"

STATUS CreateStorageManager(StorageDefinition *definition, IStorage **storage)
{
    if (definition == nullptr || storage == nullptr || definition->StoreCount > STORAGE_MAXIMUM_STORES) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Invalid storage definition:%!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    auto *created = new StorageManager::Storage(definition);
    if (created == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "StorageManager::Storage ctor failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = InitializeStorageManager();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "InitializeStorageManager failed:%!STATUS!", status);
        created->Release();
        return status;
    }
    *storage = created;
    return STATUS_SUCCESS;
}
