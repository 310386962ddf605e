// The volatile provider's operations behind its table (see VolatileProvider.h).
#pragma once

#include "StmCallbacks.h"

// Opening a store (StoreSlots.cpp).
STATUS VolatileOpenStore(const GUID *store, uint8_t *created, STM_HANDLE *root);

// Stores and collections (VolatileStores.cpp).
STATUS VolatileCloseStore(STM_HANDLE root);
STATUS VolatileFlushStore(STM_HANDLE root);
STATUS VolatileDeleteStore(STM_HANDLE root);
STATUS VolatileCreateCollection(STM_HANDLE root, uint8_t isVolatile, const GUID *collection,
                                uint32_t partitionCount, STM_HANDLE *handle);
STATUS VolatileOpenCollection(STM_HANDLE root, uint8_t isVolatile, const GUID *collection,
                              STM_HANDLE *handle);
STATUS VolatileCloseCollection(STM_HANDLE collection);
STATUS VolatileDeleteCollection(STM_HANDLE collection);
STATUS VolatileOpenPartition(STM_HANDLE collection, uint32_t partition, STM_HANDLE *handle);
STATUS VolatileClosePartition(STM_HANDLE partition);

// Records, values and enumerations (VolatileRecords.cpp).
STATUS VolatileCreateRecord(STM_HANDLE partition, PCUNICODE_STRING name, uint8_t isVolatile,
                            STM_HANDLE *record, uint8_t *created);
STATUS VolatileOpenRecord(STM_HANDLE partition, PCUNICODE_STRING name, STM_HANDLE *record);
STATUS VolatileCloseRecord(STM_HANDLE record);
STATUS VolatileDeleteRecord(STM_HANDLE record);
STATUS VolatileWriteAttribute(STM_HANDLE record, PCUNICODE_STRING name, const RecordDescriptorEntry *entry);
STATUS VolatileReadAttribute(STM_HANDLE record, PCUNICODE_STRING name, RecordDescriptorEntry *entry);
STATUS VolatileDeleteAttribute(STM_HANDLE record, PCUNICODE_STRING name);
STATUS VolatileOpenEnumeration(STM_HANDLE partition, uint32_t flags, STM_HANDLE *enumeration);
STATUS VolatileCloseEnumeration(STM_HANDLE enumeration);
STATUS VolatileEnumerate(STM_HANDLE enumeration, STM_HANDLE *record);

struct VolatilePartition;
// Frees every record of a partition, whatever its references (the collection is going away).
void FreePartitionRecords(VolatilePartition *partition);
// Marks every record of a partition deleted and frees those no handle holds.
void DeletePartitionRecords(VolatilePartition *partition);
