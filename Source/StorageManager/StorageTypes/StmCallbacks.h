// The storage provider table: the operations a provider offers on its stores, collections,
// partitions, records, attributes and enumerations. Handles are the provider's own opaque
// pointers. Record handles returned by CreateRecord, OpenRecord, EnumerateFirst and EnumerateNext
// carry a reference that CloseRecord gives back.
#pragma once

#include <cstdint>

#include "RtlTypes.h"
#include "StorageDefinitions.h"

typedef void *STM_HANDLE;

inline constexpr uint16_t STM_CALLBACKS_REVISION = 2;

struct STM_CALLBACKS {
    uint16_t Revision;
    uint16_t MinorRevision;
    STATUS (*OpenStore)(const GUID *store, uint8_t *created, STM_HANDLE *storeHandle);
    STATUS (*CloseStore)(STM_HANDLE store);
    STATUS (*FlushStore)(STM_HANDLE store);
    STATUS (*DeleteStore)(STM_HANDLE store);
    STATUS(*CreateCollection)
    (STM_HANDLE store, uint8_t isVolatile, const GUID *collection, uint32_t partitionCount,
     STM_HANDLE *collectionHandle);
    STATUS(*OpenCollection)
    (STM_HANDLE store, uint8_t isVolatile, const GUID *collection, STM_HANDLE *collectionHandle);
    STATUS (*CloseCollection)(STM_HANDLE collection);
    STATUS (*DeleteCollection)(STM_HANDLE collection);
    STATUS (*OpenPartition)(STM_HANDLE collection, uint32_t partition, STM_HANDLE *partitionHandle);
    STATUS (*ClosePartition)(STM_HANDLE partition);
    STATUS(*CreateRecord)
    (STM_HANDLE partition, PCUNICODE_STRING name, uint8_t isVolatile, STM_HANDLE *record, uint8_t *created);
    STATUS (*OpenRecord)(STM_HANDLE partition, PCUNICODE_STRING name, STM_HANDLE *record);
    STATUS (*CloseRecord)(STM_HANDLE record);
    STATUS (*DeleteRecord)(STM_HANDLE record);
    STATUS (*WriteAttribute)(STM_HANDLE record, PCUNICODE_STRING name, const RecordDescriptorEntry *entry);
    // Sets the entry's ValueLength; a provider may report "too small" in the entry's Status.
    STATUS (*ReadAttribute)(STM_HANDLE record, PCUNICODE_STRING name, RecordDescriptorEntry *entry);
    STATUS (*DeleteAttribute)(STM_HANDLE record, PCUNICODE_STRING name);
    STATUS (*OpenEnumeration)(STM_HANDLE partition, uint32_t flags, STM_HANDLE *enumeration);
    STATUS (*CloseEnumeration)(STM_HANDLE enumeration);
    // Null in providers whose enumerations start with EnumerateNext.
    STATUS (*EnumerateFirst)(STM_HANDLE enumeration, STM_HANDLE *record);
    STATUS (*EnumerateNext)(STM_HANDLE enumeration, STM_HANDLE *record);
};
