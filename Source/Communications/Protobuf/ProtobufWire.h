// Protobuf wire primitives: base-128 varints, little-endian fixed 32- and 64-bit values,
// length-delimited bytes and field tags. The writer (ProtobufWrite.cpp) also runs without a buffer,
// counting only, so one routine gives both the size of a message and its bytes. The readers take
// every length from the bytes they are given and never read past them: they parse what the cloud
// sends.
#pragma once

#include <cstdint>

#include "ConfigBlob.h" // ProtobufWireType
#include "Status.h"

inline constexpr uint32_t PB_MAX_VARINT_SIZE = 10;

// Bytes of the varint form of a value (1 to 10).
constexpr uint32_t PbVarintSize(uint64_t value)
{
    uint32_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        size++;
    }
    return size;
}

constexpr uint64_t PbTag(uint32_t fieldNumber, uint32_t wireType)
{
    return uint64_t(fieldNumber) << 3 | wireType;
}

// Writes at a position that only grows. Without a buffer nothing is stored and the position counts
// the bytes a write would take; with one, a write that does not fit stores nothing and returns
// 0xC0000023. A position beyond 32 bits is 0xC0000095.
class ProtobufWriter {
public:
    ProtobufWriter(uint8_t *buffer, uint32_t capacity) : m_Buffer(buffer), m_Capacity(capacity) {}

    STATUS WriteVarint(uint64_t value);
    STATUS WriteTag(uint32_t fieldNumber, uint32_t wireType)
    {
        return WriteVarint(PbTag(fieldNumber, wireType));
    }
    STATUS WriteFixed32(uint32_t value);
    STATUS WriteFixed64(uint64_t value);
    STATUS WriteRaw(const void *bytes, uint32_t length);
    // The length as a varint, then the bytes.
    STATUS WriteLengthDelimited(const void *bytes, uint32_t length);

    // Room for length bytes at the position, which then moves past them; null when counting. The
    // caller fills exactly that many bytes.
    STATUS Reserve(uint32_t length, uint8_t **at);

    uint32_t Position() const { return m_Position; }

private:
    template <class Value> STATUS WriteLittleEndian(Value value);

    uint8_t *m_Buffer;
    uint32_t m_Capacity;
    uint32_t m_Position = 0;
};

// The UTF-8 length that comes before a text's bytes, as a varint (ProtobufTextLength.cpp).
STATUS PbWriteTextLength(ProtobufWriter &writer, uint32_t length);

// Readers over (bytes, length), in ProtobufRead.cpp (which also says what each refuses, and with
// which status). On success *bytesRead says how many bytes the value took.
// A varint ends at the first byte without bit 7; widthBits (32 or 64) is the width of its target.
STATUS PbReadVarint(const uint8_t *bytes, uint32_t length, uint32_t widthBits, uint64_t *value,
                    uint32_t *bytesRead);
// A field's tag: its field number and wire type.
STATUS PbReadTag(const uint8_t *bytes, uint32_t length, uint64_t *fieldNumber, uint32_t *wireType,
                 uint32_t *bytesRead);
STATUS PbReadFixed32(const uint8_t *bytes, uint32_t length, uint32_t *value, uint32_t *bytesRead);
STATUS PbReadFixed64(const uint8_t *bytes, uint32_t length, uint64_t *value, uint32_t *bytesRead);
// A varint length, then that many bytes, handed out in *data; PbReleaseDelimited gives *data back.
STATUS PbReadLengthDelimited(const uint8_t *bytes, uint32_t length, const uint8_t **data,
                             uint32_t *dataLength, uint32_t *bytesRead);
void PbReleaseDelimited(const uint8_t *data);

// Holds what PbReadLengthDelimited handed out, and gives it back.
struct PbDelimitedBytes {
    PbDelimitedBytes() = default;
    PbDelimitedBytes(const PbDelimitedBytes &) = delete;
    PbDelimitedBytes &operator=(const PbDelimitedBytes &) = delete;
    ~PbDelimitedBytes()
    {
        if (Data != nullptr) {
            PbReleaseDelimited(Data);
        }
    }

    const uint8_t *Data = nullptr;
};
