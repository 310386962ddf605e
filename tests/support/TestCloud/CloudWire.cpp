/*
 * Converts between message fields and wire bytes, with integers in big-endian order whatever the
 * host uses. The builders start from HeaderBytes and append their own part. The readers take no
 * length, so the caller must already have the bytes: 8 for a header, 72 for a connect packet.
 */
#include "CloudWire.h"

#include <cstring>

namespace TestCloud {

void PutBigEndian(std::string &out, uint64_t value, int bytes)
{
    // Highest byte first: 0x0102 in 2 bytes gives 01, then 02. Higher bits that do not fit are
    // dropped.
    for (int i = bytes - 1; i >= 0; i--) {
        out.push_back(char(uint8_t(value >> (8 * i))));
    }
}

uint64_t GetBigEndian(const uint8_t *data, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; i++) {
        value = value << 8 | data[i];
    }
    return value;
}

Header ReadHeader(const uint8_t *data)
{
    return Header{data[0], data[1], uint16_t(GetBigEndian(data + 2, 2)), uint32_t(GetBigEndian(data + 4, 4))};
}

std::string HeaderBytes(uint8_t type, uint32_t size, uint8_t magic, uint16_t version)
{
    std::string out;
    out.push_back(char(magic));
    out.push_back(char(type));
    PutBigEndian(out, version, 2);
    PutBigEndian(out, size, 4);
    return out;
}

ConnectPacket ReadConnect(const uint8_t *data)
{
    ConnectPacket packet;
    packet.Head = ReadHeader(data);
    // Four 16-byte ids follow the 8-byte header without gaps, the last ending at 72.
    std::memcpy(packet.CustomerId.data(), data + 8, 16);
    std::memcpy(packet.HardwareId.data(), data + 24, 16);
    std::memcpy(packet.AgentId.data(), data + 40, 16);
    std::memcpy(packet.BootId.data(), data + 56, 16);
    return packet;
}

std::string EstablishedBytes(const EstablishedReply &reply)
{
    // The size comes from the reply as set, not from the bytes appended.
    std::string out = HeaderBytes(reply.Type, reply.SizeField, reply.Magic, reply.Version);
    out.push_back(char(reply.Kind));
    out.append(reinterpret_cast<const char *>(reply.AgentId.data()), reply.AgentId.size());
    return out;
}

std::string EventBytes(uint64_t txid, uint32_t eventId, const std::string &body)
{
    // The size includes the 20 bytes before the body: header 8, txid 8, event id 4.
    std::string out = HeaderBytes(kTypeEvent, uint32_t(kEventHeaderSize + body.size()));
    PutBigEndian(out, txid, 8);
    PutBigEndian(out, eventId, 4);
    out += body;
    return out;
}

std::string AckBytes(uint64_t txid)
{
    std::string out = HeaderBytes(kTypeAck, kAckSize);
    PutBigEndian(out, txid, 8);
    return out;
}

} // namespace TestCloud
