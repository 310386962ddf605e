// Making a storage over a storage definition.
#include "StorageObjects.h"

STATUS CreateStorageManager(StorageDefinition *definition, IStorage **storage)
{
    return StorageManager::MakeStorage(definition, storage);
}
