#include "ProtobufValueReader.h"

#include <span>

#include "ConfigBlob.h"
#include "EventFieldKind.h"
#include "ProtobufWire.h"
#include "Rtl.h"
#include "Trace.h"

namespace {
inline constexpr uint32_t POOL_TAG_PROTOBUF = PoolTag("QVpb");

// The value of an empty text: no block of its own.
WCHAR g_EmptyText[1] = {0};
// Texts up to this many units less one are converted without an allocation.
constexpr size_t TEXT_ROOM_UNITS = 512;

// UTF-8 text as UTF-16, *bytes long: in the caller's room when it fits, else in a new block
// (FreeText frees it). Text that is not UTF-8 keeps what precedes the fault; a zero byte ends the
// text.
STATUS ConvertText(PbFieldKind kind, const uint8_t *utf8, uint32_t utf8Length, std::span<WCHAR> room,
                   WCHAR **text, ULONG *bytes)
{
    auto source = reinterpret_cast<const char *>(utf8);
    *text = g_EmptyText;
    *bytes = 0;
    // Each byte gives at most one unit: a text shorter than the room is converted into it at once
    // (with room for the ending zero), a longer one is measured first.
    const bool fits = utf8Length < room.size();
    WCHAR *block = fits ? room.data() : nullptr;
    STATUS status = utf8Length == 0 ? STATUS_SUCCESS
                                    : RtlUTF8ToUnicodeN(block, fits ? ULONG(room.size_bytes()) : 0, bytes,
                                                        source, utf8Length);
    bool partial = status == STATUS_UNSUCCESSFUL;
    if (QV_FAILED(status) && !partial) {
        return status;
    }
    if (kind == PbFieldKind::String && *bytes >= 0xFFFF) {
        return STATUS_QV_OPERAND_LENGTHS_DIFFER;
    }
    if (*bytes != 0) {
        if (!fits) {
            // One unit more, so the conversion has room to end the text with a zero.
            block = room.data();
            if (*bytes + sizeof(WCHAR) > room.size_bytes()) {
                block =
                    static_cast<WCHAR *>(AllocatePool(PagedPool, *bytes + sizeof(WCHAR), POOL_TAG_PROTOBUF));
                if (block == nullptr) {
                    *bytes = 0;
                    return STATUS_INSUFFICIENT_RESOURCES;
                }
            }
            RtlUTF8ToUnicodeN(block, *bytes + sizeof(WCHAR), bytes, source, utf8Length);
        }
        block[*bytes / sizeof(WCHAR)] = 0;
        if (*bytes != 0 && block[*bytes / sizeof(WCHAR) - 1] == 0) {
            *bytes -= sizeof(WCHAR);
        }
        *text = block;
    }
    // Also when nothing precedes the first character that could not be converted.
    if (partial) {
        QV_TRACE(TRACE_WARNING, FAC_PROTOBUF, "Some characters were not converted to UTF-16: '%S'", *text);
    }
    return STATUS_SUCCESS;
}

void FreeText(WCHAR *text, std::span<WCHAR> room)
{
    if (text != g_EmptyText && text != room.data()) {
        FreePool(text, POOL_TAG_PROTOBUF);
    }
}

STATUS SetValue(IPopulateEvent *populate, uint32_t fieldId, const void *value)
{
    STATUS status = populate->SetFieldData(fieldId, value);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Field not set in protobufEvent: %08x", status);
    }
    return status;
}

} // namespace

STATUS PbReadFieldValue(IPopulateEvent *populate, uint32_t fieldId, uint16_t fieldType, uint32_t wireType,
                        const uint8_t *bytes, uint32_t length, uint32_t *bytesRead)
{
    PbFieldKind kind = PbKindOf(fieldType);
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
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Error reading varint: %08x", status);
            return status;
        }
        break;
    case WIRE_FIXED64:
        status = PbReadFixed64(bytes, length, &scalar, bytesRead);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Error reading varint: %08x", status);
            return status;
        }
        break;
    case WIRE_FIXED32: {
        uint32_t value;
        status = PbReadFixed32(bytes, length, &value, bytesRead);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Error reading fixed32: %08x", status);
            return status;
        }
        scalar = value;
        break;
    }
    case WIRE_LENGTH_DELIMITED: {
        PbDelimitedBytes data;
        uint32_t dataLength;
        status = PbReadLengthDelimited(bytes, length, &data.Data, &dataLength, bytesRead);
        if (kind == PbFieldKind::String || kind == PbFieldKind::LargeString) {
            // The event keeps a copy: a text that fits is converted on the stack.
            WCHAR room[TEXT_ROOM_UNITS];
            WCHAR *text = nullptr;
            ULONG textBytes = 0;
            if (QV_SUCCESS(status)) {
                status = ConvertText(kind, data.Data, dataLength, room, &text, &textBytes);
            }
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_PROTOBUF,
                         kind == PbFieldKind::String ? "Error reading string: %08x"
                                                     : "Error reading large string: %08x",
                         status);
                return status;
            }
            UNICODE_STRING string = {USHORT(textBytes), USHORT(textBytes), text};
            FieldBuffer large = {textBytes, text};
            status = kind == PbFieldKind::String ? SetValue(populate, fieldId, &string)
                                                 : SetValue(populate, fieldId, &large);
            FreeText(text, room);
            return status;
        }
        if (kind != PbFieldKind::Buffer) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Unsupported Type read: 0x%08x", uint32_t(fieldType));
            return STATUS_NOT_SUPPORTED;
        }
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Error reading byte array: %08x", status);
            return status;
        }
        // The event keeps a copy of the bytes.
        FieldBuffer buffer = {dataLength, data.Data};
        return SetValue(populate, fieldId, &buffer);
    }
    default:
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Invalid WireType: %d", wireType);
        return STATUS_DATA_ERROR;
    }
    // The event takes as many low bytes as the field's type has.
    return SetValue(populate, fieldId, &scalar);
}

void PbTraceFieldNotFound(uint32_t eventId, uint64_t fieldNumber)
{
    QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Field read from stream not found.  event:%08x pbTag: %llu", eventId,
             fieldNumber);
}
