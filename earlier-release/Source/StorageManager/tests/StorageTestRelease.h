// How the front-end tests make a storage, find a record by its index value and guard a record
// while they change or read it.
#pragma once

#include "StorageManager.h"

inline STATUS CreateTestStorage(StorageDefinition *definition, IStorage **storage)
{
    return CreateStorageManagerOver(definition, storage);
}

// Through an enumeration released after the look-up.
inline STATUS FindByIndexValue(ICollection *collection, RecordDescriptorEntry *index, IRecord **record)
{
    IEnumeration *enumeration = nullptr;
    STATUS status = collection->EnumerationOpen(&enumeration);
    if (QV_SUCCESS(status)) {
        status = enumeration->FindByIndex(index, record);
        enumeration->Release();
    }
    return status;
}

// The collection orders changes and reads of its records itself: nothing to hold.
class RecordLock {
public:
    RecordLock(ICollection *, const RecordDescriptorEntry &, bool) {}
    RecordLock(const RecordLock &) = delete;
    RecordLock &operator=(const RecordLock &) = delete;
};
