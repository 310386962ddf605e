// The readers: running out of bytes is 0x80000005; a varint with more significant bits than its
// width is 0xE0080017; a length-delimited value is handed out in place, within the input.
#include "ProtobufWire.h"

namespace {
template <class Value>
STATUS ReadLittleEndian(const uint8_t *bytes, uint32_t length, Value *value, uint32_t *bytesRead)
{
    if (length < sizeof(Value)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    Value result = 0;
    for (size_t i = 0; i < sizeof(Value); i++) {
        result |= Value(bytes[i]) << (8 * i);
    }
    *value = result;
    *bytesRead = sizeof(Value);
    return STATUS_SUCCESS;
}
} // namespace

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
        if (shift + 7 >= widthBits) {
            // A further byte could only carry bits beyond the width (or be padding past it).
            return STATUS_QV_OPERAND_LENGTHS_DIFFER;
        }
    }
}

STATUS PbReadTag(const uint8_t *bytes, uint32_t length, uint64_t *fieldNumber, uint32_t *wireType,
                 uint32_t *bytesRead)
{
    uint64_t tag;
    STATUS status = PbReadVarint(bytes, length, 64, &tag, bytesRead);
    if (QV_SUCCESS(status)) {
        *fieldNumber = tag >> 3;
        *wireType = uint32_t(tag & 7);
    }
    return status;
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
    if (size > length - prefix) {
        return STATUS_BUFFER_OVERFLOW;
    }
    *data = bytes + prefix;
    *dataLength = uint32_t(size);
    *bytesRead = prefix + uint32_t(size);
    return STATUS_SUCCESS;
}

void PbReleaseDelimited(const uint8_t *)
{
    // The bytes are the input's own.
}
