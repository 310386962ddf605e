/*
 * Builds and checks the cloud link's packets in caller-supplied buffers. The wide big-endian
 * helpers are composed from the 16-bit ones, the builders put the common header first and then
 * fill fixed offsets, and the checks decode the same header fields and log what they refuse. An
 * event frame is prepared with a zero TxID, which WriteFrameTxId overwrites before sending.
 */
#include "CloudPackets.h"

#include <cstring>

#include "Rtl.h"
#include "SimpleStore.h"
#include "Trace.h"

void ReadCloudId(const char16_t *name, uint8_t (&id)[CLOUD_ID_SIZE])
{
    UNICODE_STRING key{};
    RtlInitUnicodeString(&key, name);
    uint32_t length = CLOUD_ID_SIZE;
    // A failed lookup and a value of another length both end in zeros, so the caller never gets
    // part of an id.
    if (QV_FAILED(GetSimpleStoreValue(&key, id, &length)) || length != CLOUD_ID_SIZE) {
        std::memset(id, 0, CLOUD_ID_SIZE);
    }
}

void PutBigEndian16(uint8_t *out, uint16_t value)
{
    out[0] = uint8_t(value >> 8);
    out[1] = uint8_t(value);
}

void PutBigEndian32(uint8_t *out, uint32_t value)
{
    // The high half goes first: 0x12345678 is written as 12 34 56 78, whatever the host's byte
    // order.
    PutBigEndian16(out, uint16_t(value >> 16));
    PutBigEndian16(out + 2, uint16_t(value));
}

void PutBigEndian64(uint8_t *out, uint64_t value)
{
    PutBigEndian32(out, uint32_t(value >> 32));
    PutBigEndian32(out + 4, uint32_t(value));
}

uint16_t GetBigEndian16(const uint8_t *in)
{
    return uint16_t(in[0] << 8 | in[1]);
}

uint32_t GetBigEndian32(const uint8_t *in)
{
    // Widened before the shift, since a uint16_t would be promoted to signed int and a high half
    // of 0x8000 or more would not fit after shifting by 16.
    return uint32_t(GetBigEndian16(in)) << 16 | GetBigEndian16(in + 2);
}

uint64_t GetBigEndian64(const uint8_t *in)
{
    return uint64_t(GetBigEndian32(in)) << 32 | GetBigEndian32(in + 4);
}

// The size is that of the whole packet, these 8 header bytes included.
void WriteCloudHeader(uint8_t *packet, CloudPacketType type, uint32_t size)
{
    packet[0] = CLOUD_MAGIC;
    packet[1] = type;
    PutBigEndian16(packet + 2, CLOUD_VERSION);
    PutBigEndian32(packet + 4, size);
}

void BuildConnectPacket(const CloudIds &ids, uint8_t (&packet)[CLOUD_CONNECT_SIZE])
{
    WriteCloudHeader(packet, CLOUDPROTO_CONNECT, CLOUD_CONNECT_SIZE);
    // Four 16-byte ids follow the 8-byte header back to back, at 8, 24, 40 and 56, ending exactly
    // at 72.
    std::memcpy(packet + 8, ids.CustomerId, CLOUD_ID_SIZE);
    std::memcpy(packet + 24, ids.HardwareId, CLOUD_ID_SIZE);
    std::memcpy(packet + 40, ids.AgentId, CLOUD_ID_SIZE);
    std::memcpy(packet + 56, ids.BootId, CLOUD_ID_SIZE);
}

void BuildAckPacket(uint64_t txid, uint8_t (&packet)[CLOUD_ACK_SIZE])
{
    WriteCloudHeader(packet, CLOUDPROTO_ACK, CLOUD_ACK_SIZE);
    PutBigEndian64(packet + CLOUD_TXID_OFFSET, txid);
}

void WriteEventHeader(uint8_t *frame, uint32_t bodyLength, uint32_t eventId)
{
    // A body of 100 bytes gives a size field of 120. No upper limit is applied here, so keeping
    // the frame within CLOUD_MAX_PACKET is up to the caller.
    WriteCloudHeader(frame, CLOUDPROTO_EVENT, uint32_t(CLOUD_EVENT_HEADER_SIZE) + bodyLength);
    PutBigEndian64(frame + CLOUD_TXID_OFFSET, 0);
    PutBigEndian32(frame + CLOUD_EVENT_ID_OFFSET, eventId);
}

void WriteFrameTxId(uint8_t *frame, uint64_t txid)
{
    // Touches only bytes 8 to 15, so a finished frame can be given another TxID without being
    // rebuilt.
    PutBigEndian64(frame + CLOUD_TXID_OFFSET, txid);
}

STATUS CheckEstablished(const uint8_t (&packet)[CLOUD_ESTABLISHED_SIZE], uint8_t *kind)
{
    uint16_t typeWord = GetBigEndian16(packet);
    uint16_t version = GetBigEndian16(packet + 2);
    uint32_t size = GetBigEndian32(packet + 4);
    // Magic and type are compared as one word, 0x8F02 for ESTABLISHED, so a wrong value in either
    // byte is refused here.
    if (typeWord != CloudTypeWord(CLOUDPROTO_ESTABLISHED)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Bad magic from cloud: %04x", typeWord);
        return STATUS_UNSUCCESSFUL;
    }
    if (version != CLOUD_VERSION) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Bad version from cloud: %04x", version);
        return STATUS_UNSUCCESSFUL;
    }
    if (size != CLOUD_ESTABLISHED_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Bad size from cloud: %08x", size);
        return STATUS_UNSUCCESSFUL;
    }
    *kind = packet[8];
    return STATUS_SUCCESS;
}

STATUS CheckIncomingHeader(const uint8_t (&header)[CLOUD_HEADER_SIZE], CloudPacketHeader *out)
{
    uint16_t typeWord = GetBigEndian16(header);
    uint16_t version = GetBigEndian16(header + 2);
    uint32_t size = GetBigEndian32(header + 4);
    if (typeWord != CloudTypeWord(CLOUDPROTO_EVENT) && typeWord != CloudTypeWord(CLOUDPROTO_ACK)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Bad packet type: %04x", typeWord);
        return STATUS_UNSUCCESSFUL;
    }
    if (version != CLOUD_VERSION) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Protocol version mismatch: %04x", version);
        return STATUS_UNSUCCESSFUL;
    }
    // The lower bound is the size of an ACK, the smaller of the two accepted packets. An EVENT of
    // 16 to 19 bytes therefore passes here and is left to CheckIncomingSize.
    if (size < CLOUD_ACK_SIZE || size > CLOUD_MAX_PACKET) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Packet size is bad: %08x", size);
        return STATUS_UNSUCCESSFUL;
    }
    // The type word check above has limited this byte to EVENT or ACK, so the cast yields a named
    // enumerator. The output is written only once all checks have passed.
    out->Type = CloudPacketType(header[1]);
    out->Size = size;
    return STATUS_SUCCESS;
}

STATUS CheckIncomingSize(const CloudPacketHeader &header)
{
    // An ACK header claiming 24 bytes gets through CheckIncomingHeader, so the exact size has to
    // be enforced here.
    if (header.Type == CLOUDPROTO_ACK && header.Size != CLOUD_ACK_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Bad ACK packet size: %08x (wanted %08x)", header.Size,
                 uint32_t(CLOUD_ACK_SIZE));
        return STATUS_UNSUCCESSFUL;
    }
    if (header.Type == CLOUDPROTO_EVENT && header.Size < CLOUD_EVENT_HEADER_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Bad event packet size: %08x (wanted %08x)", header.Size,
                 uint32_t(CLOUD_EVENT_HEADER_SIZE));
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}
