// The storage provider table: the operations a provider offers on its stores, collections,
// records, attributes and enumerations. Handles are the provider's own opaque pointers. A
// collection lives under a store or, as a sub-collection, under a record: CreateCollection takes
// either handle as its parent. Record handles returned by CreateRecord, OpenRecord, FindByIndex,
// FindFirstByIndex and EnumerateNext carry a reference that CloseRecord gives back.
#pragma once

#include <cstdint>

#include "RtlTypes.h"
#include "StorageDefinitions.h"

typedef void *STM_HANDLE;

inline constexpr uint16_t STM_CALLBACKS_REVISION = 1;

struct STM_CALLBACKS {
    uint16_t Revision;
    uint16_t MinorRevision;
    STATUS (*OpenStore)(const GUID *store, uint8_t *created, STM_HANDLE *storeHandle);
    STATUS (*CloseStore)(STM_HANDLE store);
    STATUS (*FlushStore)(STM_HANDLE store);
    STATUS(*CreateCollection)
    (STM_HANDLE parent, uint8_t isVolatile, const GUID *collection, STM_HANDLE *collectionHandle);
    STATUS (*CloseCollection)(STM_HANDLE collection);
    STATUS(*CreateRecord)
    (STM_HANDLE collection, PCUNICODE_STRING name, uint8_t isVolatile, STM_HANDLE *record, uint8_t *created);
    STATUS (*OpenRecord)(STM_HANDLE collection, PCUNICODE_STRING name, STM_HANDLE *record);
    STATUS (*CloseRecord)(STM_HANDLE record);
    STATUS (*Delete)(STM_HANDLE record);
    STATUS (*WriteAttribute)(STM_HANDLE record, PCUNICODE_STRING name, const RecordDescriptorEntry *entry);
    // Sets the entry's ValueLength; a provider may report "too small" in the entry's Status.
    STATUS (*ReadAttribute)(STM_HANDLE record, PCUNICODE_STRING name, RecordDescriptorEntry *entry);
    STATUS (*DeleteAttribute)(STM_HANDLE record, PCUNICODE_STRING name);
    // An index name (or null) and the unique flag choose what FindByIndex and FindFirstByIndex
    // look up; EnumerateNext walks the collection's records in name order either way.
    STATUS(*OpenEnumeration)
    (STM_HANDLE collection, PCUNICODE_STRING index, uint8_t unique, STM_HANDLE *enumeration);
    STATUS (*CloseEnumeration)(STM_HANDLE enumeration);
    // The record named by the enumeration's index (unique index); null in providers without
    // index look-ups.
    STATUS (*FindByIndex)(STM_HANDLE enumeration, STM_HANDLE *record);
    // The first record under a non-unique index; null in providers without index look-ups.
    STATUS (*FindFirstByIndex)(STM_HANDLE enumeration, STM_HANDLE *record);
    STATUS (*EnumerateNext)(STM_HANDLE enumeration, STM_HANDLE *record);
};
