// How the front-end tests make a storage, find a record by its index value and guard a record
// while they change or read it.
#pragma once

#include "StorageManager.h"

inline STATUS CreateTestStorage(StorageDefinition *definition, IStorage **storage)
{
    return CreateStorageManager(definition, storage);
}

inline STATUS FindByIndexValue(ICollection *collection, RecordDescriptorEntry *index, IRecord **record)
{
    return collection->FindRecordByIndex(index, record);
}

// The lock of the index value's partition, exclusive or shared, for the scope.
class RecordLock {
public:
    RecordLock(ICollection *collection, const RecordDescriptorEntry &index, bool exclusive)
        : m_Collection(collection)
    {
        if (exclusive) {
            collection->LockPartitionExclusive(&index, &m_Location);
        } else {
            collection->LockPartitionShared(&index, &m_Location);
        }
    }
    ~RecordLock() { m_Collection->UnlockPartition(&m_Location); }
    RecordLock(const RecordLock &) = delete;
    RecordLock &operator=(const RecordLock &) = delete;

private:
    ICollection *m_Collection;
    RecordLocation m_Location{};
};
