// Look-ups in a configuration's EventInfoManifest: the fields of each event type with their
// protobuf numbers and flags, and each field id's FieldType, wire type and id class. The event
// bus answers its event-type and field questions through these.
#pragma once

#include <cstdint>
#include <span>

#include "ConfigBlob.h"
#include "EventManifestTypes.h"
#include "Status.h"

// The event type entry of an event id (bisection), or null.
const EventTypeEntry *FindEventType(const EventInfoManifest &manifest, uint32_t eventId);

// The type's field list; STATUS_NOT_FOUND for an event id the manifest does not list.
STATUS GetEventTypeData(const EventInfoManifest &manifest, uint32_t eventId, uint16_t *fieldCount,
                        const EventFieldEntry **fields);

// The type's two attribute bytes; STATUS_NOT_FOUND for an event id the manifest does not list.
STATUS GetEventTypeAttributes(const EventInfoManifest &manifest, uint32_t eventId, uint8_t *attributeA,
                              uint8_t *attributeB);

// The first entry of the type's field list with that field id, or null.
const EventFieldEntry *FindEventField(const EventTypeEntry &type, uint16_t fieldId);

// The field's FIELD_DATA; null (logged) for field 0 and for ids beyond the table.
const FIELD_DATA *GetFieldData(const EventInfoManifest &manifest, uint32_t fieldId);

// The same without the log, inline: the bus answers it for every field an event record sets.
inline const FIELD_DATA *FindFieldData(const EventInfoManifest &manifest, uint32_t fieldId)
{
    std::span<const FIELD_DATA> table = ManifestFieldData(manifest);
    return fieldId != 0 && fieldId < table.size() ? &table[fieldId] : nullptr;
}

// The size of a value of this FieldType: 16 for strings, buffers and the 16-byte buffer type, 8 for
// collections, the base type's size for types 1 to 50; 0 (logged) for anything without a size.
uint32_t GetBaseFieldTypeSize(uint16_t fieldType);

// The field's FieldType; FIELD_TYPE_UNKNOWN and STATUS_QV_UNSUPPORTED_LENGTH when the manifest has
// no data for it.
STATUS GetFieldTypeByFieldId(const EventInfoManifest &manifest, uint32_t fieldId, uint16_t *fieldType);

// The size of the field's values (0 first; STATUS_QV_UNSUPPORTED_LENGTH without field data).
STATUS GetFieldSizeByFieldId(const EventInfoManifest &manifest, uint32_t fieldId, uint32_t *size);
