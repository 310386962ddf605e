// The event manifest as every component reads it: each field id's FieldType, protobuf wire type
// and id class (FIELD_DATA), and each event type's fields with their protobuf numbers and flags.
// The configuration blob carries it; the event bus hands out pointers into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "UnalignedFields.h"

// FieldType flags and the special types.
inline constexpr uint16_t FIELD_TYPE_EXTENDED = 0x8000;
inline constexpr uint16_t FIELD_TYPE_BUFFER = 0x4000;
inline constexpr uint16_t FIELD_TYPE_STRING = 0x2000;
inline constexpr uint16_t FIELD_TYPE_WITH_BUFFERS = 0x1000;
inline constexpr uint16_t FIELD_TYPE_COLLECTION = 0x0800;
inline constexpr uint16_t FIELD_TYPE_TAG_COLLECTION = 0x8817;
inline constexpr uint16_t FIELD_TYPE_BUFFER_16 = 0x8029; // a 16-byte buffer-like value
// UTF-16 text held like a buffer: {32-bit byte length, pointer}.
inline constexpr uint16_t FIELD_TYPE_LARGE_STRING = 0xC02A;
// What GetFieldTypeByFieldId hands out for a field the manifest does not describe.
inline constexpr uint16_t FIELD_TYPE_UNKNOWN = 0x8033;

#pragma pack(push, 1)

// Protobuf wire types a field can carry.
enum ProtobufWireType : uint16_t {
    WIRE_VARINT = 0,
    WIRE_FIXED64 = 1,
    WIRE_LENGTH_DELIMITED = 2,
    WIRE_FIXED32 = 5,
};

// Id classes: which fields the unique-id service serves.
enum FieldIdClass : uint16_t {
    ID_CLASS_NONE = 0, // field 0 only
    ID_CLASS_ORDINARY = 1,
    ID_CLASS_UPID = 2,
    ID_CLASS_UTID = 3,
    ID_CLASS_TREEID = 4,
    ID_CLASS_PATTERN_ID = 5,
};

struct FIELD_DATA {
    Le16 FieldType;
    Le16 WireType;
    Le16 IdClass;
};

enum EventFieldFlags : uint16_t {
    EVENT_FIELD_OPTIONAL = 0x1,
    EVENT_FIELD_ON_REQUEST = 0x2, // serialised only when the caller asks for flagged fields
};

struct EventFieldEntry {
    Le16 FieldId;
    Le16 ProtobufNumber;
    Le16 Flags;
};

struct EventTypeEntry {
    Le32 EventId;
    uint8_t AttributeA;
    uint8_t AttributeB;
    Le16 FieldCount;
    ConfigPointer<EventFieldEntry> Fields;
};

struct EventInfoManifest {
    Le16 FieldDataWords;                 // three times the number of FIELD_DATA entries
    ConfigPointer<FIELD_DATA> FieldData; // indexed by field id
    Le16 EventTypeCount;
    ConfigPointer<EventTypeEntry> EventTypes; // ascending by event id
};

#pragma pack(pop)

static_assert(sizeof(FIELD_DATA) == 6);
static_assert(sizeof(EventFieldEntry) == 6);
static_assert(sizeof(EventTypeEntry) == 16 && offsetof(EventTypeEntry, Fields) == 8);
static_assert(sizeof(EventInfoManifest) == 20 && offsetof(EventInfoManifest, EventTypes) == 12);

inline std::span<const FIELD_DATA> ManifestFieldData(const EventInfoManifest &manifest)
{
    return manifest.FieldData.Span(manifest.FieldDataWords / 3);
}
inline std::span<const EventTypeEntry> ManifestEventTypes(const EventInfoManifest &manifest)
{
    return manifest.EventTypes.Span(manifest.EventTypeCount);
}
inline std::span<const EventFieldEntry> EventTypeFields(const EventTypeEntry &type)
{
    return type.Fields.Span(type.FieldCount);
}
