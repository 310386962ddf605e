// The situational model's configuration block (SMConfig) and the records it points to: the schema
// of stores, collections and attributes, the event dispositions with their record and field
// dispositions, rollup specifications, query definitions and the Uid service's field
// dispositions. The same specification records make up the SMEnhancer's block.
//
// Every record is packed and read in place from a fixed-up configuration blob: integers are kept
// as bytes (Le16, Le32) and pointers as 8-byte slots, so no field has an alignment of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "ConfigBlob.h"
#include "RtlTypes.h"

#pragma pack(push, 1)

// A GUID as the blob stores it: Data1, Data2 and Data3 little-endian, Data4 as written.
struct ConfigGuid {
    uint8_t Bytes[16];

    GUID Get() const
    {
        GUID guid;
        std::memcpy(&guid, Bytes, sizeof(guid));
        return guid;
    }
    bool Is(const GUID &guid) const { return std::memcmp(Bytes, &guid, sizeof(guid)) == 0; }
    bool IsZero() const
    {
        static constexpr uint8_t ZERO[16] = {};
        return std::memcmp(Bytes, ZERO, sizeof(ZERO)) == 0;
    }
};

struct SMAttributeEntry {
    ConfigGuid Id;
    Le16 DataType; // a FieldType of the configuration's field table
    Le16 Flags;
    uint8_t Unread[22];
};

struct SMCollectionEntry {
    ConfigGuid Id;
    ConfigGuid MirrorTarget; // all zero for none
    Le16 Flags;
    Le16 AttributeCount;
    ConfigPointer<SMAttributeEntry> Attributes;
    Le16 SubCollectionCount;
    ConfigPointer<ConfigGuid> SubCollections;
};

struct SMStoreEntry {
    ConfigGuid Id;
    Le16 Flags;
    Le16 CollectionCount;
    ConfigPointer<SMCollectionEntry> Collections;
};

struct SMSchema {
    Le16 StoreCount;
    ConfigPointer<SMStoreEntry> Stores;
};

struct SMUidDispositionItem {
    Le16 FieldId;
    Le16 Flags;
};

struct SMUidDisposition {
    Le32 EventId;
    Le16 ItemCount;
    ConfigPointer<SMUidDispositionItem> Items;
};

struct SMLiteral {
    Le16 Length;
    ConfigPointer<uint8_t> Bytes;
};

// A key of a record disposition, or an item of a query chain.
struct SMValueReference {
    ConfigGuid Collection;
    Le16 Unread;
    Le16 Kind;
    ConfigPointer<uint8_t> Value; // by kind: u16 index, u16 field id, GUID, SMLiteral
};

struct SMFieldDisposition {
    Le16 FieldId;
    ConfigGuid AttributeId;
    uint8_t Unread;
    uint8_t Operation; // the low four bits
};

struct SMRecordDisposition {
    Le16 Kind;
    ConfigPointer<SMValueReference> Key;
    Le16 Type;
    Le16 FieldCount;
    ConfigPointer<SMFieldDisposition> Fields;
};

struct SMFieldSpecification {
    Le16 Source;
    Le16 Parent; // rollups: 0 for none; the enhancer does not read it
    Le16 Target;
};

struct SMAttributeSpecification {
    Le16 ChainLength;
    ConfigPointer<SMValueReference> Chain;
    Le16 ColumnCount;
    ConfigPointer<ConfigGuid> Columns;
    ConfigPointer<ConfigU16> Targets; // one field id per column
};

struct SMParameterSpecification {
    Le16 Target;
    Le16 ValueCount;
    ConfigPointer<SMLiteral> Values;
};

// The three specification lists a rollup and the SMEnhancer share.
struct SMSpecificationLists {
    Le16 FieldCount;
    ConfigPointer<SMFieldSpecification> Fields;
    Le16 AttributeCount;
    ConfigPointer<SMAttributeSpecification> Attributes;
    Le16 ParameterCount;
    ConfigPointer<SMParameterSpecification> Parameters;
};

struct SMRollupSpecification {
    Le32 EventId;
    SMSpecificationLists Lists;
};

struct SMEventDisposition {
    Le16 RecordCount;
    ConfigPointer<SMRecordDisposition> Records;
    Le16 RollupCount;
    ConfigPointer<SMRollupSpecification> Rollups;
};

struct SMQueryDefinition {
    Le16 QueryId;
    Le16 Unread;
    Le16 ParameterCount;
    Le16 ChainLength;
    ConfigPointer<SMValueReference> Chain;
    Le16 ColumnCount;
    ConfigPointer<ConfigGuid> Columns;
};

struct SMConfig {
    Le32 Version;
    ConfigPointer<SMSchema> Schema;
    Le16 DispositionCount;
    ConfigPointer<SMEventDisposition> Dispositions;
    Le16 QueryCount;
    ConfigPointer<SMQueryDefinition> Queries;
    Le16 UidDispositionCount;
    ConfigPointer<SMUidDisposition> UidDispositions;
};

struct SMEnhancerConfig {
    Le32 Version;
    SMSpecificationLists Lists;
};

#pragma pack(pop)

static_assert(sizeof(ConfigGuid) == 16);
static_assert(sizeof(SMAttributeEntry) == 42);
static_assert(sizeof(SMCollectionEntry) == 54 && offsetof(SMCollectionEntry, SubCollections) == 46);
static_assert(sizeof(SMStoreEntry) == 28);
static_assert(sizeof(SMSchema) == 10);
static_assert(sizeof(SMUidDispositionItem) == 4 && sizeof(SMUidDisposition) == 14);
static_assert(sizeof(SMLiteral) == 10);
static_assert(sizeof(SMValueReference) == 28 && offsetof(SMValueReference, Value) == 20);
static_assert(sizeof(SMFieldDisposition) == 20);
static_assert(sizeof(SMRecordDisposition) == 22 && offsetof(SMRecordDisposition, Fields) == 14);
static_assert(sizeof(SMFieldSpecification) == 6);
static_assert(sizeof(SMAttributeSpecification) == 28 && offsetof(SMAttributeSpecification, Targets) == 20);
static_assert(sizeof(SMParameterSpecification) == 12);
static_assert(sizeof(SMRollupSpecification) == 34 && offsetof(SMRollupSpecification, Lists) == 4);
static_assert(sizeof(SMEventDisposition) == 20);
static_assert(sizeof(SMQueryDefinition) == 26 && offsetof(SMQueryDefinition, Columns) == 18);
static_assert(sizeof(SMConfig) == 42 && offsetof(SMConfig, UidDispositions) == 34);
static_assert(sizeof(SMEnhancerConfig) == 34);

inline constexpr uint32_t SM_CONFIG_VERSION = 4;
inline constexpr uint32_t SM_MAXIMUM_STORES = 5;
inline constexpr uint32_t SM_ENHANCER_CONFIG_VERSION = 1;

// Store flags.
inline constexpr uint16_t SM_STORE_OPEN_COLLECTIONS = 0x0001;
// Collection flags.
inline constexpr uint16_t SM_COLLECTION_SUB = 0x0001;
inline constexpr uint16_t SM_COLLECTION_PERSISTENT = 0x0002;
// Attribute flags.
inline constexpr uint16_t SM_ATTRIBUTE_UNIQUE_INDEX = 0x01;
inline constexpr uint16_t SM_ATTRIBUTE_NON_UNIQUE_INDEX = 0x02;
inline constexpr uint16_t SM_ATTRIBUTE_INDEX = 0x04;
inline constexpr uint16_t SM_ATTRIBUTE_STORAGE_FLAGS = 0x08 | 0x10 | 0x40;
inline constexpr uint16_t SM_ATTRIBUTE_VARIABLE = 0x20;

// Value reference kinds.
enum SMValueKind : uint16_t {
    SM_VALUE_CALLER = 1,  // u16 index into the caller's values
    SM_VALUE_FIELD = 2,   // u16 field id of the processed event
    SM_VALUE_CHAINED = 3, // GUID of an attribute of the previous item's record
    SM_VALUE_LITERAL = 4, // SMLiteral
};

// Record disposition types (other values behave like SM_RECORD_CREATE_OR_UPDATE).
enum SMRecordType : uint16_t {
    SM_RECORD_UNIQUE_UPSERT = 0, // create or update, on a collection with a unique index only
    SM_RECORD_UPSERT = 1,        // create or update
    SM_RECORD_UNIQUE_UPSERT_OTHER = 2,
    SM_RECORD_UPDATE = 4, // update an existing record only
    SM_RECORD_DELETE = 16,
};

// Field disposition operations.
enum SMOperation : uint8_t {
    SM_OP_SET = 0,
    SM_OP_SET_IF_ABSENT = 1,
    SM_OP_CLEAR = 2,
    SM_OP_INCREMENT = 3,
    SM_OP_OR = 4,
    SM_OP_AND = 5,
    SM_OP_UNION = 6,
    SM_OP_UNSUPPORTED_7 = 7,
    SM_OP_REMOVE = 8,
    SM_OP_UNSUPPORTED_9 = 9,
    SM_OP_DECREMENT = 10,
    SM_OP_REMOVE_MATCH_GROUP = 11,
};

inline uint8_t OperationOf(const SMFieldDisposition &disposition)
{
    return disposition.Operation & 0x0F;
}

// The value of a kind-1 or kind-2 reference: the u16 its value points to.
inline bool ReadValueU16(const SMValueReference &reference, uint16_t *value)
{
    const uint8_t *bytes = reference.Value.Get();
    if (bytes == nullptr) {
        return false;
    }
    std::memcpy(value, bytes, sizeof(*value));
    return true;
}

inline const SMLiteral *LiteralOf(const SMValueReference &reference)
{
    return reinterpret_cast<const SMLiteral *>(reference.Value.Get());
}

inline const ConfigGuid *AttributeOfChained(const SMValueReference &reference)
{
    return reinterpret_cast<const ConfigGuid *>(reference.Value.Get());
}

inline std::span<const SMStoreEntry> SchemaStores(const SMSchema &schema)
{
    return schema.Stores.Span(schema.StoreCount);
}
inline std::span<const SMCollectionEntry> StoreCollections(const SMStoreEntry &store)
{
    return store.Collections.Span(store.CollectionCount);
}
inline std::span<const SMAttributeEntry> CollectionAttributes(const SMCollectionEntry &collection)
{
    return collection.Attributes.Span(collection.AttributeCount);
}
inline std::span<const ConfigGuid> CollectionSubCollections(const SMCollectionEntry &collection)
{
    return collection.SubCollections.Span(collection.SubCollectionCount);
}
inline std::span<const SMEventDisposition> ConfigDispositions(const SMConfig &config)
{
    return config.Dispositions.Span(config.DispositionCount);
}
inline std::span<const SMQueryDefinition> ConfigQueries(const SMConfig &config)
{
    return config.Queries.Span(config.QueryCount);
}
inline std::span<const SMUidDisposition> ConfigUidDispositions(const SMConfig &config)
{
    return config.UidDispositions.Span(config.UidDispositionCount);
}
inline std::span<const SMUidDispositionItem> UidDispositionItems(const SMUidDisposition &disposition)
{
    return disposition.Items.Span(disposition.ItemCount);
}
inline std::span<const SMRecordDisposition> RecordDispositions(const SMEventDisposition &disposition)
{
    return disposition.Records.Span(disposition.RecordCount);
}
inline std::span<const SMRollupSpecification> Rollups(const SMEventDisposition &disposition)
{
    return disposition.Rollups.Span(disposition.RollupCount);
}
inline std::span<const SMFieldDisposition> FieldDispositions(const SMRecordDisposition &disposition)
{
    return disposition.Fields.Span(disposition.FieldCount);
}
inline std::span<const SMFieldSpecification> FieldSpecifications(const SMSpecificationLists &lists)
{
    return lists.Fields.Span(lists.FieldCount);
}
inline std::span<const SMAttributeSpecification> AttributeSpecifications(const SMSpecificationLists &lists)
{
    return lists.Attributes.Span(lists.AttributeCount);
}
inline std::span<const SMParameterSpecification> ParameterSpecifications(const SMSpecificationLists &lists)
{
    return lists.Parameters.Span(lists.ParameterCount);
}
inline std::span<const SMLiteral> ParameterValues(const SMParameterSpecification &parameter)
{
    return parameter.Values.Span(parameter.ValueCount);
}
inline std::span<const SMValueReference> SpecificationChain(const SMAttributeSpecification &specification)
{
    return specification.Chain.Span(specification.ChainLength);
}
inline std::span<const ConfigGuid> SpecificationColumns(const SMAttributeSpecification &specification)
{
    return specification.Columns.Span(specification.ColumnCount);
}
inline std::span<const ConfigU16> SpecificationTargets(const SMAttributeSpecification &specification)
{
    return specification.Targets.Span(specification.ColumnCount);
}
inline std::span<const SMValueReference> QueryChain(const SMQueryDefinition &query)
{
    return query.Chain.Span(query.ChainLength);
}
inline std::span<const ConfigGuid> QueryColumns(const SMQueryDefinition &query)
{
    return query.Columns.Span(query.ColumnCount);
}
