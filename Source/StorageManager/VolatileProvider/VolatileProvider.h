// The volatile storage provider: keeps the storage manager's data in memory for the life of the
// process, behind the provider table. Five store slots, each store a table of collections, each
// collection a fixed array of partitions, each partition a table of named records, each record a
// list of named values. Attribute names are shared through one process-wide name cache.
//
// Locking: the slot lock orders store opening and deletion, a store's lock its collections, and a
// partition's own mutex its record table, record references and enumeration cursors. Values are
// guarded by the callers' partition locks (the storage manager's), exclusive for changes.
//
// Lifetime: a store, collection or record that is deleted while handles to it are open is taken
// out of view at once (it cannot be opened again) and freed by the close of its last handle.
// Record handles must be closed before the handle of their collection, and collection handles
// before the handle of their store.
#pragma once

#include "StmCallbacks.h"

// The provider table.
const STM_CALLBACKS *GetVolatileProvider();

// Sets up and tears down the slots and the name cache; called by the storage manager's own set-up
// and teardown, never while a handle is open.
STATUS InitializeVolatileStores();
void UninitializeVolatileStores();

// The largest partition count a collection accepts.
inline constexpr uint32_t VOLATILE_MAXIMUM_PARTITIONS = 35791394;
