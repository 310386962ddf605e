// The Registry provider's operations behind its table (RegistryTable.cpp builds the table).
#pragma once

#include "RegistryNodes.h"
#include "StmCallbacks.h"

// The node behind a handle when it is of that kind, else null.
RegistryNode *AsRegistryNode(STM_HANDLE handle, RegistryNodeKind kind);

STATUS RegistryOpenStore(const GUID *guid, uint8_t *created, STM_HANDLE *store);
// Closing any handle writes the file.
STATUS RegistryClose(STM_HANDLE handle);
STATUS RegistryFlushStore(STM_HANDLE store);
// Deletes a store, collection or record with everything beneath it.
STATUS RegistryDelete(STM_HANDLE handle);
// The collection of that GUID in a store, created when absent.
STATUS RegistryOpenCollection(STM_HANDLE store, uint8_t isVolatile, const GUID *guid, STM_HANDLE *collection);
STATUS RegistryCreateRecord(STM_HANDLE collection, PCUNICODE_STRING name, uint8_t isVolatile,
                            STM_HANDLE *record, uint8_t *created);
STATUS RegistryOpenRecord(STM_HANDLE collection, PCUNICODE_STRING name, STM_HANDLE *record);
STATUS RegistryWriteAttribute(STM_HANDLE record, PCUNICODE_STRING name, const RecordDescriptorEntry *entry);
STATUS RegistryReadAttribute(STM_HANDLE record, PCUNICODE_STRING name, RecordDescriptorEntry *entry);
STATUS RegistryDeleteAttribute(STM_HANDLE record, PCUNICODE_STRING name);
// Enumerations of a collection's records start with RegistryEnumerateNext.
STATUS RegistryOpenEnumeration(STM_HANDLE collection, STM_HANDLE *enumeration);
STATUS RegistryCloseEnumeration(STM_HANDLE enumeration);
STATUS RegistryEnumerateNext(STM_HANDLE enumeration, STM_HANDLE *record);
