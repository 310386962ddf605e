// The volatile provider's operations behind its table (see VolatileProvider.h).
#pragma once

#include "StmCallbacks.h"

// Opening a store (StoreSlots.cpp).
STATUS VolatileOpenStore(const GUID *store, uint8_t *created, STM_HANDLE *root);

// Stores and collections (VolatileStores.cpp).
STATUS VolatileCloseStore(STM_HANDLE root);
// Does nothing and succeeds, since a store has no copy outside memory to bring up to date.
STATUS VolatileFlushStore(STM_HANDLE root);
// Opens the collection when the GUID already names one, without telling the caller which of the
// two happened. Every successful call adds an open, so each returned handle needs its own
// VolatileCloseKey.
STATUS VolatileCreateCollection(STM_HANDLE parent, uint8_t isVolatile, const GUID *collection,
                                STM_HANDLE *handle);

// Records, values and enumerations (VolatileRecords.cpp).
// Closes a collection or a record.
STATUS VolatileCloseKey(STM_HANDLE key);
STATUS VolatileCreateRecord(STM_HANDLE collection, PCUNICODE_STRING name, uint8_t isVolatile,
                            STM_HANDLE *record, uint8_t *created);
STATUS VolatileOpenRecord(STM_HANDLE collection, PCUNICODE_STRING name, STM_HANDLE *record);
// Takes a collection or a record, and leaves the handle open: it must still be closed, and that
// close may be what frees the key.
STATUS VolatileDelete(STM_HANDLE key);
STATUS VolatileWriteAttribute(STM_HANDLE record, PCUNICODE_STRING name, const RecordDescriptorEntry *entry);
STATUS VolatileReadAttribute(STM_HANDLE record, PCUNICODE_STRING name, RecordDescriptorEntry *entry);
STATUS VolatileDeleteAttribute(STM_HANDLE record, PCUNICODE_STRING name);
STATUS VolatileOpenEnumeration(STM_HANDLE collection, PCUNICODE_STRING index, uint8_t unique,
                               STM_HANDLE *enumeration);
STATUS VolatileCloseEnumeration(STM_HANDLE enumeration);
// The record comes back opened, so the caller has to close it.
STATUS VolatileFindByIndex(STM_HANDLE enumeration, STM_HANDLE *record);
STATUS VolatileFindFirstByIndex(STM_HANDLE enumeration, STM_HANDLE *record);
STATUS VolatileEnumerateNext(STM_HANDLE enumeration, STM_HANDLE *record);
