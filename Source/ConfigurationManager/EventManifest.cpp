/*
 * Answers questions about event types and their fields from a configuration's EventInfoManifest,
 * without changing it. Event types are found by search on the event id, while field data is
 * indexed directly by field id and its FieldType is turned into a value size by a table built at
 * compile time. Failure is reported as null, size 0 or a status, and the field look-ups also log
 * an error. The size look-up by field id chains the other two steps: field data first, then the
 * size of its type.
 */
#include "EventManifest.h"

#include <array>

#include "Trace.h"

namespace {
// The size table has one element more than this, so a type number indexes it directly and element
// 0 stays 0.
constexpr uint16_t LAST_BASE_TYPE = 50;

// Value sizes of the base types 1 to 50; 0 marks numbers that have no size.
constexpr std::array<uint8_t, LAST_BASE_TYPE + 1> BASE_TYPE_SIZES = [] {
    // The braces zero every element, so a type missing from the lists below, such as 6 or 9, has
    // no size.
    std::array<uint8_t, LAST_BASE_TYPE + 1> sizes{};
    for (int type : {1, 2, 5, 10, 13, 14, 18, 22, 30, 39, 40}) {
        sizes[type] = 8;
    }
    for (int type : {3, 4, 7, 8, 16, 25, 28, 44, 48}) {
        sizes[type] = 4;
    }
    for (int type : {11, 29, 46}) {
        sizes[type] = 2;
    }
    for (int type : {12, 21}) {
        sizes[type] = 1;
    }
    return sizes;
}();

// The order of the tests matters: the string and buffer bits win over the collection bit, and the
// table is read only after the range check. For example 0xA006 gives 16, 0x8817 gives 8, type 3
// gives 4 and type 51 gives 0.
uint32_t SizeOfType(uint16_t fieldType)
{
    if ((fieldType & (FIELD_TYPE_STRING | FIELD_TYPE_BUFFER)) != 0 || fieldType == FIELD_TYPE_BUFFER_16) {
        return 16;
    }
    if ((fieldType & FIELD_TYPE_COLLECTION) != 0) {
        return 8;
    }
    return fieldType <= LAST_BASE_TYPE ? BASE_TYPE_SIZES[fieldType] : 0;
}

// A failed look-up leaves two error lines, the one from GetFieldData with the id and this one.
const FIELD_DATA *FieldDataOrReport(const EventInfoManifest &manifest, uint32_t fieldId)
{
    const FIELD_DATA *data = GetFieldData(manifest, fieldId);
    if (data == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Could not get manifest field data from event bus");
    }
    return data;
}
} // namespace

// The search relies on the manifest listing its event types in ascending EventId order.
const EventTypeEntry *FindEventType(const EventInfoManifest &manifest, uint32_t eventId)
{
    return FindAscending(ManifestEventTypes(manifest), eventId,
                         [](const EventTypeEntry &type) { return type.EventId; });
}

// On STATUS_NOT_FOUND neither output is written, so callers must check the status before they read
// them.
STATUS GetEventTypeData(const EventInfoManifest &manifest, uint32_t eventId, uint16_t *fieldCount,
                        const EventFieldEntry **fields)
{
    const EventTypeEntry *type = FindEventType(manifest, eventId);
    if (type == nullptr) {
        return STATUS_NOT_FOUND;
    }
    *fieldCount = type->FieldCount;
    *fields = type->Fields.Get();
    return STATUS_SUCCESS;
}

STATUS GetEventTypeAttributes(const EventInfoManifest &manifest, uint32_t eventId, uint8_t *attributeA,
                              uint8_t *attributeB)
{
    const EventTypeEntry *type = FindEventType(manifest, eventId);
    if (type == nullptr) {
        return STATUS_NOT_FOUND;
    }
    *attributeA = type->AttributeA;
    *attributeB = type->AttributeB;
    return STATUS_SUCCESS;
}

const EventFieldEntry *FindEventField(const EventTypeEntry &type, uint16_t fieldId)
{
    // A linear scan in list order, so a repeated field id yields its earliest entry.
    for (const EventFieldEntry &field : EventTypeFields(type)) {
        if (field.FieldId == fieldId) {
            return &field;
        }
    }
    return nullptr;
}

const FIELD_DATA *GetFieldData(const EventInfoManifest &manifest, uint32_t fieldId)
{
    const FIELD_DATA *data = FindFieldData(manifest, fieldId);
    if (data == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Bad field ID in GetFieldData: %d", int(fieldId));
    }
    return data;
}

// Size 0 doubles as the error value, since no valid type has it.
uint32_t GetBaseFieldTypeSize(uint16_t fieldType)
{
    uint32_t size = SizeOfType(fieldType);
    if (size == 0) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Bad field type in GetBaseFieldTypeSize: 0x%08x",
                 unsigned(fieldType));
    }
    return size;
}

STATUS GetFieldTypeByFieldId(const EventInfoManifest &manifest, uint32_t fieldId, uint16_t *fieldType)
{
    const FIELD_DATA *data = FieldDataOrReport(manifest, fieldId);
    if (data == nullptr) {
        *fieldType = FIELD_TYPE_UNKNOWN;
        return STATUS_QV_UNSUPPORTED_LENGTH;
    }
    *fieldType = data->FieldType;
    return STATUS_SUCCESS;
}

// STATUS_SUCCESS means only that field data exists: a known field whose type has no size still
// succeeds with size 0, and GetBaseFieldTypeSize logs it.
STATUS GetFieldSizeByFieldId(const EventInfoManifest &manifest, uint32_t fieldId, uint32_t *size)
{
    *size = 0;
    const FIELD_DATA *data = FieldDataOrReport(manifest, fieldId);
    if (data == nullptr) {
        return STATUS_QV_UNSUPPORTED_LENGTH;
    }
    *size = GetBaseFieldTypeSize(data->FieldType);
    return STATUS_SUCCESS;
}
