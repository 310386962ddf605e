// Event fields as the strings a DFA reads: texts as they are, integers as decimal text in the
// caller's slot, so a match allocates nothing.
#include "EventManifestTypes.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "Rtl.h"
#include "StringDfaUtils.h"
#include "Trace.h"

namespace {

enum class FieldForm { CountedString, LongString, Integer, Other };

// Both the type check and the conversion below go through this one mapping, so a type that passes
// the check has a conversion. The string flag is tested first, so the switch sees only types
// without it.
FieldForm FormOf(uint16_t fieldType)
{
    if ((fieldType & FIELD_TYPE_STRING) != 0) {
        return FieldForm::CountedString;
    }
    if (fieldType == FIELD_TYPE_LARGE_STRING) {
        return FieldForm::LongString;
    }
    switch (fieldType) {
    case 4:
    case 8:
    case 11:
    case 29:
        return FieldForm::Integer;
    default:
        return FieldForm::Other;
    }
}

} // namespace

bool IsDfaStringFieldType(uint16_t fieldType)
{
    return FormOf(fieldType) != FieldForm::Other;
}

// For both string forms the record points at the event's own characters, so it is valid only as
// long as the value is. For an integer it points into the slot itself, so a slot that is copied or
// moved leaves its record pointing at the old place.
STATUS DfaStringOfField(uint16_t fieldType, uint32_t typeSize, const void *value, DfaFieldString *slot)
{
    switch (FormOf(fieldType)) {
    case FieldForm::CountedString: {
        const auto *text = static_cast<const UNICODE_STRING *>(value);
        slot->Record = {text->Length, 0, text->Buffer};
        return STATUS_SUCCESS;
    }
    case FieldForm::LongString: {
        const auto *text = static_cast<const FieldBuffer *>(value);
        slot->Record = {text->Length, 0, static_cast<const WCHAR *>(text->Data)};
        return STATUS_SUCCESS;
    }
    case FieldForm::Integer: {
        uint32_t number = 0;
        // The number starts at zero and takes at most four bytes, so a narrower value is
        // zero-extended on a little-endian machine: the two bytes 2C 01 give 300.
        std::memcpy(&number, value, typeSize < sizeof(number) ? typeSize : sizeof(number));
        // The capacity is given in bytes, and the call fails rather than write past it. The
        // resulting Length is in bytes too, so 300 gives 6.
        UNICODE_STRING digits = {0, USHORT(sizeof(slot->Digits)), slot->Digits};
        STATUS status = RtlIntegerToUnicodeString(number, 10, &digits);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "RtlIntegerToUnicodeString failed: %!STATUS!", status);
            return status;
        }
        slot->Record = {digits.Length, 0, slot->Digits};
        return STATUS_SUCCESS;
    }
    case FieldForm::Other:
        break;
    }
    return STATUS_QV_INVALID_FIELD;
}

// Both output arrays need room for fieldCount items, and strings must outlive records, which
// points into it. The first field that fails ends the work, leaving the earlier items filled and
// the later ones untouched, so the output is usable only on success.
STATUS ProcessStrings(IEventBus *bus, IEvent *event, const Le16 *fieldIds, uint32_t fieldCount,
                      DfaFieldString *strings, const DfaLargeString **records)
{
    for (uint32_t i = 0; i < fieldCount; i++) {
        const uint16_t fieldId = fieldIds[i];
        const FIELD_DATA *data = bus->GetFieldData(fieldId);
        if (data == nullptr) {
            return STATUS_QV_UNSUPPORTED_LENGTH;
        }
        const void *value = event->GetFieldPointer(fieldId);
        if (value == nullptr) {
            QV_TRACE(TRACE_WARNING, FAC_ACTORS, "Input field string for id %u missing.", unsigned(fieldId));
            // An absent value has its own status, so callers can tell an event without the field
            // from a field of the wrong type.
            return STATUS_QV_FIELD_ABSENT;
        }
        const uint16_t fieldType = data->FieldType;
        if (!IsDfaStringFieldType(fieldType)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Invalid type (%u) for FieldId: %u", unsigned(fieldType),
                     unsigned(fieldId));
            return STATUS_QV_INVALID_FIELD;
        }
        // Only the integer conversion reads the size, so the bus is not asked for it with the
        // string forms.
        const uint32_t typeSize =
            FormOf(fieldType) == FieldForm::Integer ? bus->GetBaseFieldTypeSize(fieldType) : 0;
        STATUS status = DfaStringOfField(fieldType, typeSize, value, &strings[i]);
        if (QV_FAILED(status)) {
            return status;
        }
        records[i] = &strings[i].Record;
    }
    return STATUS_SUCCESS;
}
