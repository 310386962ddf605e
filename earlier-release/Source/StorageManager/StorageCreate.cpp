// Making a storage over the process-wide storage definitions.
#include "StorageObjects.h"
#include "Trace.h"

std::mutex g_StmStoreDefinitionsLock;
StorageDefinition *g_StmStoreDefinitions = nullptr;

STATUS CreateStorageManager(IStorage **storage)
{
    StorageDefinition *definition = g_StmStoreDefinitions;
    if (definition == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "g_StmStoreDefinitions not initialized");
        return STATUS_UNSUCCESSFUL;
    }
    return StorageManager::MakeStorage(definition, storage);
}

STATUS CreateStorageManagerOver(StorageDefinition *definition, IStorage **storage)
{
    std::lock_guard hold(g_StmStoreDefinitionsLock);
    g_StmStoreDefinitions = definition;
    STATUS status = CreateStorageManager(storage);
    // Cleared on failure too: the definitions belong to the caller, who may free them next.
    g_StmStoreDefinitions = nullptr;
    return status;
}
