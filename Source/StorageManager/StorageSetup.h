// The storage manager's process-wide state: set up by the first storage, torn down with the last
// front-end object. Every front-end object holds a StorageObjectCount, so nothing it may still
// use (the locker, the collection table, the volatile stores) is torn down under it.
#pragma once

#include "QvRwLock.h"
#include "RtlTypes.h"

// Sets up what is not set up yet: collections, stores, records, volatile stores, locker.
STATUS InitializeStorageManager();

// The store-slot lock: shared to find a store, exclusive to create or delete one.
QvRwLock *StoreSlotLock();

class StorageObjectCount {
public:
    StorageObjectCount();
    // The last object gone tears the storage manager down.
    ~StorageObjectCount();
    StorageObjectCount(const StorageObjectCount &) = delete;
    StorageObjectCount &operator=(const StorageObjectCount &) = delete;
};
