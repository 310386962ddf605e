/*
 * Forwards the definition and the resulting status without changing either.
 */
#include "SMStorageCreate.h"

STATUS CreateModelStorage(StorageDefinition *definition, IStorage **storage)
{
    return CreateStorageManager(definition, storage);
}
