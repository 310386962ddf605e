// The table that makes a collection one object per store: keyed by the collection GUID and the
// owning store's IObject, guarded by one re-entrant mutex that callers hold around every use.
#pragma once

#include "ObjectBase.h"
#include "ReentrantMutex.h"

namespace StorageManager {
class Collection;
}

struct CollectionKey {
    GUID Collection;
    IObject *Store;
};
static_assert(sizeof(CollectionKey) == sizeof(GUID) + sizeof(void *), "the key is compared byte by byte");

struct CollectionElement {
    CollectionKey Key;
    StorageManager::Collection *Collection; // null only while it is being made
};

STATUS InitializeCollectionTable();
void UninitializeCollectionTable();
ReentrantMutex *CollectionTableMutex();

// Under the mutex. The element of that key, new (zeroed but for the key) or existing; null when
// a new one cannot be allocated.
CollectionElement *InsertCollectionElement(const CollectionKey *key, bool *created);
CollectionElement *LookupCollectionElement(const CollectionKey *key);
void RemoveCollectionElement(const CollectionKey *key);
