// The storage configuration and the caller's view of a record.
//
// A caller (the situational model) builds the definitions, owns them and keeps them alive as long
// as the storage: stores and collections are named by GUID, records by the value of their index
// attribute (attribute 0), attributes by GUID. A RecordDescriptor carries one entry per attribute
// of the record definition, in definition order.
#pragma once

#include <cstdint>

#include "Pool.h"
#include "RtlTypes.h"

// Attribute storage types.
enum StorageAttributeType : uint32_t {
    ATTRIBUTE_TYPE_VARIABLE = 0,       // up to Size bytes
    ATTRIBUTE_TYPE_GUID = 1,           // exactly 16 bytes
    ATTRIBUTE_TYPE_FIXED = 2,          // exactly Size bytes
    ATTRIBUTE_TYPE_VARIABLE_LIMIT = 3, // up to Size bytes
};

struct AttributeDefinition {
    uint32_t Kind;
    uint32_t Type; // StorageAttributeType; other values are accepted without a length check
    GUID *Guid;
    uint16_t Flags;
    uint32_t Size;
};

struct CollectionDefinition;

struct RecordDefinition {
    uint32_t AttributeCount;
    uint16_t SubCollectionCount;
    uint8_t UniqueIndex;
    CollectionDefinition *SubCollections;
    AttributeDefinition *Attributes; // attribute 0 is the index
};

struct CollectionDefinition {
    GUID *Guid;
    GUID *SecondGuid;
    uint8_t Volatile; // handed to the provider with the collection and its records
    uint8_t Tags;
    RecordDefinition *Record;
};

struct StoreDefinition {
    GUID *Guid;
    uint32_t Flags;
    uint32_t CollectionCount;
    CollectionDefinition *Collections;
};

// At most STORAGE_MAXIMUM_STORES stores: a store's position in the list is its slot.
struct StorageDefinition {
    uint32_t StoreCount;
    StoreDefinition **Stores;
};

inline constexpr uint32_t STORAGE_MAXIMUM_STORES = 5;

// The storage's own failure: a record of that index value exists already, or stored record data
// is damaged.
inline constexpr STATUS STATUS_QV_STORAGE_CHECK_FAILED = MakeStatus(0xE0010001);

// One attribute of a record. For a write, Length is the number of bytes in Buffer (a null Buffer
// skips the attribute, except the index). For a read, Length is Buffer's capacity, ValueLength
// receives the stored length and Status the attribute's own result.
struct RecordDescriptorEntry {
    void *Buffer;
    uint32_t Length;
    uint32_t ValueLength;
    STATUS Status;
};

struct RecordDescriptor {
    uint32_t AttributeCount;
    RecordDescriptorEntry Entries[];
};

// Where a record with a given index value lives, and so which partition lock guards it.
struct RecordLocation {
    const GUID *CollectionGuid;
    uint32_t Partition;
};

inline constexpr uint32_t RECORD_DESCRIPTOR_POOL_TAG = PoolTag("StRd");

// A zeroed descriptor with room for attributeCount entries; null on allocation failure.
RecordDescriptor *AllocateRecordDescriptor(uint32_t attributeCount);
void FreeRecordDescriptor(RecordDescriptor *descriptor);

// The position of the attribute with that GUID in the record definition; false when none has it.
bool FindAttributeIndex(const RecordDefinition &record, const GUID &attribute, uint32_t *index);
