// The readers: a varint takes up to 10 bytes, whatever its target's width (an empty input or one
// that ends inside it is 0xC0000023, an 11th byte 0xC0000001); a tag above 32 bits is 0xC000003E;
// fixed values lacking bytes are 0xC0000023; a length-delimited value is copied into a block of its
// own, ended by a zero byte, which PbReleaseDelimited frees.
#include "ProtobufWire.h"

#include <cstring>

#include "Rtl.h"
#include "SafeInt.h"
#include "Trace.h"

namespace {
inline constexpr uint32_t POOL_TAG_PROTOBUF = PoolTag("QVpb");

template <class Value>
STATUS ReadLittleEndian(const uint8_t *bytes, uint32_t length, Value *value, uint32_t *bytesRead)
{
    // The length is checked before a byte is touched, so a short input leaves both outputs as they
    // were.
    if (length < sizeof(Value)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    Value result = 0;
    for (size_t i = 0; i < sizeof(Value); i++) {
        // Each byte is widened to Value before the shift. As a plain int, the upper half of a
        // 64-bit value would be shifted past its width. The bytes 01 02 00 00 give 0x0201 on a
        // host of either byte order.
        result |= Value(bytes[i]) << (8 * i);
    }
    *value = result;
    *bytesRead = sizeof(Value);
    return STATUS_SUCCESS;
}
} // namespace

// Takes seven bits from each byte, lowest group first, until one has its top bit clear. AC 02
// gives 0x2C + (2 << 7) = 300 with *bytesRead 2. The outputs are set on success only.
STATUS PbReadVarint(const uint8_t *bytes, uint32_t length, uint32_t, uint64_t *value, uint32_t *bytesRead)
{
    if (length == 0) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    uint64_t result = 0;
    for (uint32_t i = 0; i < PB_MAX_VARINT_SIZE; i++) {
        // This must come before bytes[i] is read: it is what keeps the loop inside a buffer
        // shorter than ten bytes.
        if (i == length) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF,
                     "More bytes needed for varint than are present in the buffer");
            return STATUS_BUFFER_TOO_SMALL;
        }
        // Bits beyond the 64th (in the tenth byte) are dropped.
        result |= uint64_t(bytes[i] & 0x7F) << (7 * i);
        if ((bytes[i] & 0x80) == 0) {
            *value = result;
            *bytesRead = i + 1;
            return STATUS_SUCCESS;
        }
    }
    // Ten bytes that all have the top bit set end here, even when the input is exactly ten bytes
    // long.
    QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Too many bytes in a Varint");
    return STATUS_UNSUCCESSFUL;
}

STATUS PbReadTag(const uint8_t *bytes, uint32_t length, uint64_t *fieldNumber, uint32_t *wireType,
                 uint32_t *bytesRead)
{
    uint64_t tag;
    STATUS status = PbReadVarint(bytes, length, 64, &tag, bytesRead);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not read Varint: %08x", status);
        return status;
    }
    // The limit keeps field numbers within 29 bits. The low three bits are passed on unjudged, so
    // the caller has to refuse wire types it doesn't know. Tag 0x12 is field 2 with wire type 2.
    if (tag > 0xFFFFFFFFu) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Read invalid tag value(too big): %016llx", tag);
        return STATUS_DATA_ERROR;
    }
    *fieldNumber = tag >> 3;
    *wireType = uint32_t(tag & 7);
    return STATUS_SUCCESS;
}

STATUS PbReadFixed32(const uint8_t *bytes, uint32_t length, uint32_t *value, uint32_t *bytesRead)
{
    return ReadLittleEndian(bytes, length, value, bytesRead);
}

STATUS PbReadFixed64(const uint8_t *bytes, uint32_t length, uint64_t *value, uint32_t *bytesRead)
{
    return ReadLittleEndian(bytes, length, value, bytesRead);
}

// On success the caller owns *data, even for an empty value, which still gets a one-byte block. On
// failure *data is not set. For 03 61 62 63 the prefix is 1, the size 3 and *bytesRead 4.
STATUS PbReadLengthDelimited(const uint8_t *bytes, uint32_t length, const uint8_t **data,
                             uint32_t *dataLength, uint32_t *bytesRead)
{
    uint64_t size;
    uint32_t prefix;
    STATUS status = PbReadVarint(bytes, length, 64, &size, &prefix);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not read length delimited string length: %08x", status);
        return status;
    }
    // The block holds one byte more than the value, for the ending zero.
    if (size == ~0ull) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could convert bufferSizeTemp to bufferSize: %08x",
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    const uint8_t *start;
    uint32_t remaining;
    if (QV_FAILED(status = RtlULongSub(length, prefix, &remaining))) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not subtract bytes read from buffersize: %08x", status);
        return STATUS_INTEGER_OVERFLOW;
    }
    // Compared in 64 bits, before any narrowing. Once this passes, the size fits 32 bits and the
    // casts below lose nothing.
    if (size > remaining) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    start = bytes + prefix;
    uint32_t total;
    if (QV_FAILED(status = RtlULongAdd(prefix, uint32_t(size), &total))) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not add totalBytesRead and bufferSize: %08x", status);
        return STATUS_INTEGER_OVERFLOW;
    }
    auto block = static_cast<uint8_t *>(AllocatePool(PagedPool, size_t(size) + 1, POOL_TAG_PROTOBUF));
    if (block == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not allocate outputString buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (size != 0) {
        std::memcpy(block, start, size_t(size));
    }
    block[size] = 0;
    *data = block;
    *dataLength = uint32_t(size);
    *bytesRead = total;
    return STATUS_SUCCESS;
}

// The tag has to be the one the block was allocated with in PbReadLengthDelimited.
void PbReleaseDelimited(const uint8_t *data)
{
    FreePool(const_cast<uint8_t *>(data), POOL_TAG_PROTOBUF);
}
