// The writer. Into a buffer, every write first finds where it would end (GetPostWriteOffset): an
// empty write at the end passes, a start at or beyond the end is 0xC000000D, an end beyond it
// 0xC0000023; each writer logs its own failure. Without a buffer, the writes add up the sizes of
// the encodings (PbVarintSize and the fixed widths) and log nothing.
#include "ProtobufWire.h"

#include <cstring>

#include "SafeInt.h"
#include "Trace.h"

namespace {
STATUS GetPostWriteOffset(uint32_t offset, uint32_t bytesToWrite, uint32_t targetLength, uint32_t *newOffset)
{
    if (bytesToWrite == 0 && offset == targetLength) {
        *newOffset = offset;
        return STATUS_SUCCESS;
    }
    if (offset >= targetLength) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Offset exceeds TargetLength");
        return STATUS_INVALID_PARAMETER;
    }
    STATUS status = RtlULongAdd(offset, bytesToWrite, newOffset);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF,
                 "Could not get add Offset and BytesToWrite to get newOffset: %!STATUS!", status);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (*newOffset > targetLength) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "New offset is beyond the Length of the buffer");
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

template <class Value> void PutLittleEndian(uint8_t *at, Value value)
{
    for (size_t i = 0; i < sizeof(Value); i++) {
        at[i] = uint8_t(value >> (8 * i));
    }
}

// A failed reservation of a write into a buffer, logged with the writer's own message.
STATUS Traced(STATUS status, const char *message)
{
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, message, status);
    }
    return status;
}
} // namespace

STATUS ProtobufWriter::Reserve(uint32_t length, uint8_t **at)
{
    uint32_t end;
    *at = nullptr;
    if (m_Buffer == nullptr) {
        if (QV_FAILED(RtlULongAdd(m_Position, length, &end))) {
            return STATUS_INTEGER_OVERFLOW;
        }
    } else {
        STATUS status = GetPostWriteOffset(m_Position, length, m_Capacity, &end);
        if (QV_FAILED(status)) {
            return status;
        }
        *at = m_Buffer + m_Position;
    }
    m_Position = end;
    return STATUS_SUCCESS;
}

STATUS ProtobufWriter::WriteVarint(uint64_t value)
{
    uint8_t *at;
    STATUS status = Traced(Reserve(PbVarintSize(value), &at), "Could not get Post Write Offset: %!STATUS!");
    if (QV_FAILED(status) || at == nullptr) {
        return status;
    }
    while (value >= 0x80) {
        *at++ = uint8_t(value) | 0x80;
        value >>= 7;
    }
    *at = uint8_t(value);
    return STATUS_SUCCESS;
}

template <class Value> STATUS ProtobufWriter::WriteLittleEndian(Value value)
{
    uint8_t *at;
    STATUS status =
        Traced(Reserve(sizeof(Value), &at), sizeof(Value) == 4 ? "Could not get post-write offset: %!STATUS!"
                                                               : "Could not get Post Write Offset %!STATUS!");
    if (QV_SUCCESS(status) && at != nullptr) {
        PutLittleEndian(at, value);
    }
    return status;
}

STATUS ProtobufWriter::WriteFixed32(uint32_t value)
{
    return WriteLittleEndian(value);
}

STATUS ProtobufWriter::WriteFixed64(uint64_t value)
{
    return WriteLittleEndian(value);
}

STATUS ProtobufWriter::WriteRaw(const void *bytes, uint32_t length)
{
    uint8_t *at;
    STATUS status = Traced(Reserve(length, &at), "Could not get Post Write Offset %!STATUS!");
    if (QV_SUCCESS(status) && at != nullptr && length != 0) {
        std::memcpy(at, bytes, length);
    }
    return status;
}

STATUS ProtobufWriter::WriteLengthDelimited(const void *bytes, uint32_t length)
{
    STATUS status = WriteVarint(length);
    if (QV_FAILED(status)) {
        return Traced(status, "Could not write length delimiter: %!STATUS!");
    }
    return WriteRaw(bytes, length);
}
