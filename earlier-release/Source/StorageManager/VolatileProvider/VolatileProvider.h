// The volatile storage provider: keeps the storage manager's data in memory for the life of the
// process, behind the provider table. Five store slots, each store a root key of the key tree
// (KeyTree.h): its collections are subkeys of the root, records subkeys of their collection, and
// a record's sub-collections subkeys of the record. Attribute names are shared through one
// process-wide name cache.
//
// Locking: the slot lock orders store opening; inside a store the key tree's governing locks
// (one for a store's collections, one per collection for everything below it) order every key
// and value operation.
//
// Lifetime: store roots live until the provider is torn down. A collection or record that is
// deleted while open can no longer be opened and is freed, with everything below it, by its last
// close.
#pragma once

#include "StmCallbacks.h"

// The provider table.
const STM_CALLBACKS *GetVolatileProvider();

// Sets up and tears down the slots, the name cache and the key tree's list of enumerations;
// called by the storage manager's own set-up and teardown, never while a handle is open.
STATUS InitializeVolatileStores();
void UninitializeVolatileStores();
