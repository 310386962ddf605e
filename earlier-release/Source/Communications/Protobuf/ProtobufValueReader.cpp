/*
 * Decodes one field's value from the wire and stores it in an event that is being filled.
 * PbReadFieldValue picks a reader by wire type and checks it against the field's kind; text then
 * goes through SetText and ConvertText to become UTF-16. Numbers, text and bytes all reach the
 * event through SetValue. The converted text lives only for the call, so the event can't keep a
 * pointer to it. The tag must have been read already, since the bytes start at the value.
 */
#include "ProtobufValueReader.h"

#include "ConfigBlob.h"
#include "EventFieldKind.h"
#include "ProtobufWire.h"
#include "Rtl.h"
#include "Trace.h"

namespace {
inline constexpr uint32_t POOL_TAG_PROTOBUF = PoolTag("QVpb");

// The pointer is untyped, so the compiler can't check it: callers pass a UNICODE_STRING, a
// FieldBuffer or a 64-bit number to suit the field's kind.
STATUS SetValue(IPopulateEvent *populate, uint32_t fieldId, const void *value)
{
    STATUS status = populate->SetFieldData(fieldId, value);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Field not set in protobufEvent: %08x", status);
    }
    return status;
}

// UTF-8 text into a new UTF-16 block (freed by the caller), *bytes long. Text that is not UTF-8 is
// refused whole.
STATUS ConvertText(PbFieldKind kind, const uint8_t *utf8, uint32_t utf8Length, WCHAR **text, ULONG *bytes)
{
    auto source = reinterpret_cast<const char *>(utf8);
    // With no target buffer this call only measures, leaving the needed size in *bytes.
    STATUS status = RtlUTF8ToUnicodeN(nullptr, 0, bytes, source, utf8Length);
    // Compared with STATUS_SUCCESS itself because malformed UTF-8 is reported by a status that
    // QV_FAILED lets through. The return below turns that into a failure, so SetText never goes on
    // with a null text.
    if (status != STATUS_SUCCESS) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Unexpected status from RtlUTF8ToUnicodeN: %08x", status);
        return QV_FAILED(status) ? status : STATUS_UNSUCCESSFUL;
    }
    // A UNICODE_STRING counts its bytes in 16 bits: 32767 units (65534 bytes) pass, 32768 units
    // (65536 bytes) don't. Large strings have a 32-bit length and skip this limit.
    if (kind == PbFieldKind::String && *bytes > 0xFFFF) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not convert unicodeBufferLength to USHORT: %08x",
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    // One unit more, so the conversion has room to end the text with a zero.
    *text = static_cast<WCHAR *>(AllocatePool(PagedPool, *bytes + sizeof(WCHAR), POOL_TAG_PROTOBUF));
    if (*text == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not allocate string buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    (*text)[0] = 0;
    // Sets *bytes again, to the length actually converted. QV_FAILED is enough here, as the
    // measuring call has already refused malformed text.
    status = RtlUTF8ToUnicodeN(*text, *bytes + sizeof(WCHAR), bytes, source, utf8Length);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not convert utf8 string to Unicode: %08x", status);
        // SetText returns without freeing when the conversion fails, so the block must be released
        // here.
        FreePool(*text, POOL_TAG_PROTOBUF);
        *text = nullptr;
    }
    return status;
}

STATUS SetText(IPopulateEvent *populate, uint32_t fieldId, PbFieldKind kind, const uint8_t *utf8,
               uint32_t utf8Length)
{
    WCHAR *text = nullptr;
    ULONG textBytes = 0;
    STATUS status = ConvertText(kind, utf8, utf8Length, &text, &textBytes);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF,
                 kind == PbFieldKind::String ? "Error reading string: %08x"
                                             : "Error reading large string: %08x",
                 status);
        return status;
    }
    // Both descriptors share one block, and only the one that suits the kind is passed on. The
    // USHORT casts can cut the length of a large string, but that descriptor is then not used.
    UNICODE_STRING string = {USHORT(textBytes), USHORT(textBytes), text};
    FieldBuffer large = {textBytes, text};
    status = kind == PbFieldKind::String ? SetValue(populate, fieldId, &string)
                                         : SetValue(populate, fieldId, &large);
    FreePool(text, POOL_TAG_PROTOBUF);
    return status;
}
} // namespace

STATUS PbReadFieldValue(IPopulateEvent *populate, uint32_t fieldId, uint16_t fieldType, uint32_t wireType,
                        const uint8_t *bytes, uint32_t length, uint32_t *bytesRead)
{
    PbFieldKind kind = PbKindOf(fieldType);
    // Decided before anything is read, so *bytesRead stays unset. Wire types outside these three
    // fall to the switch: for a text field, fixed32 is STATUS_NOT_SUPPORTED, while an unknown type
    // is STATUS_DATA_ERROR.
    if (wireType != WIRE_LENGTH_DELIMITED && kind != PbFieldKind::Scalar &&
        (wireType == WIRE_VARINT || wireType == WIRE_FIXED64 || wireType == WIRE_FIXED32)) {
        // A number for a field whose value is text or bytes: nothing sensible to store.
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Unsupported Type read: 0x%08x", uint32_t(fieldType));
        return STATUS_NOT_SUPPORTED;
    }
    uint64_t scalar = 0;
    STATUS status;
    switch (wireType) {
    case WIRE_VARINT:
        status = PbReadVarint(bytes, length, 64, &scalar, bytesRead);
        break;
    case WIRE_FIXED64:
        status = PbReadFixed64(bytes, length, &scalar, bytesRead);
        break;
    // Read into a 32-bit local and then widened, which leaves the upper half of the scalar zero.
    case WIRE_FIXED32: {
        uint32_t value = 0;
        status = PbReadFixed32(bytes, length, &value, bytesRead);
        scalar = value;
        break;
    }
    case WIRE_LENGTH_DELIMITED: {
        PbDelimitedBytes data;
        uint32_t dataLength;
        status = PbReadLengthDelimited(bytes, length, &data.Data, &dataLength, bytesRead);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Error reading varint: %08x", status);
            return status;
        }
        if (kind == PbFieldKind::String || kind == PbFieldKind::LargeString) {
            return SetText(populate, fieldId, kind, data.Data, dataLength);
        }
        // A numeric field sent as a block of bytes, such as packed repeated numbers, is refused
        // here. *bytesRead is already set by then.
        if (kind != PbFieldKind::Buffer) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Unsupported Type read: 0x%08x", uint32_t(fieldType));
            return STATUS_NOT_SUPPORTED;
        }
        // The event keeps a copy of the bytes.
        FieldBuffer buffer = {dataLength, data.Data};
        return SetValue(populate, fieldId, &buffer);
    }
    default:
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Invalid WireType: %d", wireType);
        return STATUS_DATA_ERROR;
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Error reading varint: %08x", status);
        return status;
    }
    // The event takes as many low bytes as the field's type has.
    return SetValue(populate, fieldId, &scalar);
}

void PbTraceFieldNotFound(uint32_t eventId, uint64_t fieldNumber)
{
    QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Field read from stream not found.  event:%08x pbTag: %d", eventId,
             int(fieldNumber));
}
