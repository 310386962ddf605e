/*
 * Finds the bytes of an event field by its type: buffers and strings are followed to their
 * contents, other values are given in place. Nothing is copied, so the result is usable only as
 * long as the event's data.
 */
#include "EventFieldBytes.h"

#include "EventManifest.h"
#include "Trace.h"

STATUS ReadEventFieldBytes(IEventBus *bus, IEvent *event, uint16_t fieldId, EventFieldBytes *bytes)
{
    *bytes = EventFieldBytes{};
    const void *value = event->GetFieldPointer(fieldId);
    // An absent field is not traced, unlike the failures below.
    if (value == nullptr) {
        return STATUS_NOT_FOUND;
    }
    if (QV_FAILED(bus->GetFieldTypeByFieldId(fieldId, &bytes->FieldType))) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Unsupported field id %d", int(fieldId));
        return STATUS_UNSUCCESSFUL;
    }
    uint32_t size = 0;
    if (QV_FAILED(bus->GetFieldSizeByFieldId(fieldId, &size)) || size == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Unsupported variable-length type for primary key field id %d", int(fieldId));
        return STATUS_QV_UNSUPPORTED_LENGTH;
    }
    const uint16_t type = bytes->FieldType;
    // Both descriptor lengths count bytes, so the text "four" gives 8. For a collection the bytes
    // are those of its pointer, not its tags.
    if ((type & FIELD_TYPE_BUFFER) != 0 || type == FIELD_TYPE_BUFFER_16) {
        const auto *buffer = static_cast<const FieldBuffer *>(value);
        *bytes = EventFieldBytes{buffer->Data, buffer->Length, type};
    } else if ((type & FIELD_TYPE_STRING) != 0) {
        const auto *text = static_cast<const UNICODE_STRING *>(value);
        *bytes = EventFieldBytes{text->Buffer, text->Length, type};
    } else {
        *bytes = EventFieldBytes{value, (type & FIELD_TYPE_COLLECTION) != 0 ? uint32_t(sizeof(void *)) : size,
                                 type};
    }
    return STATUS_SUCCESS;
}
