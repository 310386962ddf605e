/*
 * Encodes and decodes the basic protobuf values: varints, little-endian fixed values and
 * length-prefixed bytes. The writer's methods all claim their space through Reserve, which
 * advances one shared position, so the order of calls is the order of bytes in the message. With
 * no buffer the same calls only add up the size. The readers hold no state: each gets the bytes
 * left and reports how many it took, for the caller to step over.
 */
#include "ProtobufWire.h"

#include <cstring>

#include "SafeInt.h"

STATUS ProtobufWriter::Reserve(uint32_t length, uint8_t **at)
{
    uint32_t end;
    // The sum is checked for 32-bit wrap first, since a wrapped end would pass the capacity test
    // below.
    if (QV_FAILED(RtlULongAdd(m_Position, length, &end))) {
        return STATUS_INTEGER_OVERFLOW;
    }
    *at = nullptr;
    // Without a buffer, m_Capacity is ignored and *at stays null, which tells the writing methods
    // to store nothing.
    if (m_Buffer != nullptr) {
        if (end > m_Capacity) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        *at = m_Buffer + m_Position;
    }
    // Moved only once both checks have passed, so a refused request leaves the position as it was.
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
    // Low seven bits go first, with the top bit marking that more follow: 300 becomes 0xAC 0x02.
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

template <class Value>
STATUS ReadLittleEndian(const uint8_t *bytes, uint32_t length, Value *value, uint32_t *bytesRead)
{
    if (length < sizeof(Value)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    Value result = 0;
    for (size_t i = 0; i < sizeof(Value); i++) {
        // Widened before the shift, because a promoted int could not be shifted by 32 or more for
        // a 64-bit value.
        result |= Value(bytes[i]) << (8 * i);
    }
    *value = result;
    *bytesRead = sizeof(Value);
    return STATUS_SUCCESS;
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

STATUS PbReadVarint(const uint8_t *bytes, uint32_t length, uint32_t widthBits, uint64_t *value,
                    uint32_t *bytesRead)
{
    uint64_t result = 0;
    for (uint32_t i = 0;; i++) {
        if (i == length) {
            return STATUS_BUFFER_OVERFLOW;
        }
        uint32_t shift = 7 * i;
        uint64_t group = bytes[i] & 0x7F;
        // A zero group adds nothing, and __builtin_clzll is undefined for zero.
        if (group != 0) {
            // The group's highest set bit must stay within the target width.
            uint32_t top = shift + 63 - uint32_t(__builtin_clzll(group));
            if (top >= widthBits) {
                return STATUS_QV_OPERAND_LENGTHS_DIFFER;
            }
            result |= group << shift;
        }
        if ((bytes[i] & 0x80) == 0) {
            *value = result;
            *bytesRead = i + 1;
            return STATUS_SUCCESS;
        }
        // This also ends the loop: a 32-bit value stops at its fifth byte (28 + 7 >= 32), a 64-bit
        // one at its tenth, so no shift reaches 64.
        if (shift + 7 >= widthBits) {
            // A further byte could only carry bits beyond the width (or be padding past it).
            return STATUS_QV_OPERAND_LENGTHS_DIFFER;
        }
    }
}

STATUS PbReadFixed32(const uint8_t *bytes, uint32_t length, uint32_t *value, uint32_t *bytesRead)
{
    return ReadLittleEndian(bytes, length, value, bytesRead);
}

STATUS PbReadFixed64(const uint8_t *bytes, uint32_t length, uint64_t *value, uint32_t *bytesRead)
{
    return ReadLittleEndian(bytes, length, value, bytesRead);
}

STATUS PbReadLengthDelimited(const uint8_t *bytes, uint32_t length, const uint8_t **data,
                             uint32_t *dataLength, uint32_t *bytesRead)
{
    uint64_t size;
    uint32_t prefix;
    STATUS status = PbReadVarint(bytes, length, 32, &size, &prefix);
    if (QV_FAILED(status)) {
        return status;
    }
    // The prefix lies within length, so the subtraction cannot wrap, whereas prefix + size could.
    // With 5 bytes left and a 1-byte prefix, a size of 4 fits and 5 fails.
    if (size > length - prefix) {
        return STATUS_BUFFER_OVERFLOW;
    }
    *data = bytes + prefix;
    *dataLength = uint32_t(size);
    *bytesRead = prefix + uint32_t(size);
    return STATUS_SUCCESS;
}
