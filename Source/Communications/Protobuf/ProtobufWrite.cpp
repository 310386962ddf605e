/*
 * Appends protobuf values to a buffer, or only counts them when there is none. Each write claims
 * its bytes through Reserve, which alone checks the room and moves the position, then fills the
 * place it got; a null place with success means counting, so callers test both.
 */
#include "ProtobufWire.h"

#include <cstring>

#include "SafeInt.h"

STATUS ProtobufWriter::Reserve(uint32_t length, uint8_t **at)
{
    uint32_t end;
    if (QV_FAILED(RtlULongAdd(m_Position, length, &end))) {
        return STATUS_INTEGER_OVERFLOW;
    }
    *at = nullptr;
    if (m_Buffer != nullptr) {
        if (end > m_Capacity) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        *at = m_Buffer + m_Position;
    }
    // The position moves only after both checks, so a refused write leaves it where it was.
    m_Position = end;
    return STATUS_SUCCESS;
}

STATUS ProtobufWriter::WriteVarint(uint64_t value)
{
    uint8_t *at;
    STATUS status = Reserve(PbVarintSize(value), &at);
    if (QV_FAILED(status) || at == nullptr) {
        return status;
    }
    // Low seven bits go first, with bit 7 set while more follow: 300 becomes AC 02.
    while (value >= 0x80) {
        *at++ = uint8_t(value) | 0x80;
        value >>= 7;
    }
    *at = uint8_t(value);
    return STATUS_SUCCESS;
}

namespace {
template <class Value> void PutLittleEndian(uint8_t *at, Value value)
{
    for (size_t i = 0; i < sizeof(Value); i++) {
        at[i] = uint8_t(value >> (8 * i));
    }
}
} // namespace

template <class Value> STATUS ProtobufWriter::WriteLittleEndian(Value value)
{
    uint8_t *at;
    STATUS status = Reserve(sizeof(Value), &at);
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
    STATUS status = Reserve(length, &at);
    // A zero length skips memcpy, so bytes may be null then.
    if (QV_SUCCESS(status) && at != nullptr && length != 0) {
        std::memcpy(at, bytes, length);
    }
    return status;
}

STATUS ProtobufWriter::WriteLengthDelimited(const void *bytes, uint32_t length)
{
    STATUS status = WriteVarint(length);
    if (QV_FAILED(status)) {
        return status;
    }
    return WriteRaw(bytes, length);
}
