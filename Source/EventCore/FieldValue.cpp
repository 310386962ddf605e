/*
 * Shapes loose bytes into a value of the field's type and handles references to tag collections
 * that may be null. Strings and buffers are not copied here: the result points at the caller's
 * bytes through the RawFieldValue, so both must outlive its use.
 */
#include "FieldValue.h"

#include <cstring>

#include "ITagSet.h"
#include "Trace.h"

namespace {
// The largest size that fits a counted string's 16-bit length; 0x10000 would be cut to 0. Odd
// sizes pass this check.
constexpr uint32_t MAX_RAW_STRING_SIZE = 0xFFFF;
}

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

STATUS MakeRawFieldValue(IEventBus *bus, uint32_t fieldId, const void *data, uint32_t size,
                         const char *stringTooLong, RawFieldValue *raw, const void **value)
{
    *raw = RawFieldValue{};
    *value = nullptr;
    uint16_t fieldType = 0;
    if (QV_FAILED(bus->GetFieldTypeByFieldId(fieldId, &fieldType))) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't get field data.");
        return STATUS_UNSUCCESSFUL;
    }
    switch (KindOfFieldType(fieldType)) {
    case FieldKind::String:
        if (size > MAX_RAW_STRING_SIZE) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, stringTooLong, int(size));
            return STATUS_UNSUCCESSFUL;
        }
        if (size != 0) {
            raw->String =
                UNICODE_STRING{USHORT(size), USHORT(size), static_cast<WCHAR *>(const_cast<void *>(data))};
        }
        *value = &raw->String;
        return STATUS_SUCCESS;
    case FieldKind::Buffer:
        if (size != 0) {
            raw->Buffer = FieldBuffer{size, data};
        }
        *value = &raw->Buffer;
        return STATUS_SUCCESS;
    case FieldKind::Collection:
    case FieldKind::Scalar:
        break;
    }
    // The value takes the type's size: wider data gives its low bytes (values are little-endian),
    // shorter data is widened with zeros. Only a type without a size has no room for any byte.
    const uint32_t typeSize = bus->GetBaseFieldTypeSize(fieldType);
    // For an 8-byte type, 12 bytes are cut to 8, and 2 bytes stay 2 with zeros above them from the
    // cleared *raw. For a type of size 0, 4 bytes stay 4 and are refused below.
    const uint32_t copied = typeSize != 0 && size > typeSize ? typeSize : size;
    // The second test guards the eight-byte union against a type with a larger size.
    if (copied > typeSize || copied > sizeof(raw->Scalar.Scalar)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Raw value of %u bytes is too long for field type %u", size,
                 unsigned(fieldType));
        return STATUS_INVALID_PARAMETER;
    }
    if (copied != 0) {
        std::memcpy(raw->Scalar.Scalar, data, copied);
    }
    *value = &raw->Scalar;
    return STATUS_SUCCESS;
}
