#include "FieldValue.h"

#include <cstring>

#include "ITagSet.h"
#include "Trace.h"

ITagCollection *ReferenceTagCollection(ITagCollection *tags)
{
    if (tags != nullptr) {
        tags->AddRef();
    }
    return tags;
}

void ReleaseTagCollection(ITagCollection *tags)
{
    if (tags != nullptr) {
        tags->Release();
    }
}

STATUS RawScalarFieldValue(IEventBus *bus, uint16_t fieldType, const void *data, uint32_t size,
                           FieldValue *value)
{
    uint32_t typeSize = bus->GetBaseFieldTypeSize(fieldType);
    if (size > typeSize || size > sizeof(value->Scalar)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Raw value of %u bytes is too long for field type %u", size,
                 unsigned(fieldType));
        return STATUS_INVALID_PARAMETER;
    }
    *value = FieldValue{};
    if (size != 0) {
        std::memcpy(value->Scalar, data, size);
    }
    return STATUS_SUCCESS;
}
