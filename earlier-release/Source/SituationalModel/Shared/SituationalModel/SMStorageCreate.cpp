#include "SMStorageCreate.h"

// The storage takes its definitions from the process-wide slot, set and cleared around the call.
STATUS CreateModelStorage(StorageDefinition *definition, IStorage **storage)
{
    return CreateStorageManagerOver(definition, storage);
}
