// The cloud link's packets as the test cloud sees them, written from the protocol's byte
// layouts alone: an 8-byte big-endian common header (magic 0x8F, type, version 1, total size)
// before every packet; CONNECT 72 bytes (customer, hardware, agent and boot ids), ESTABLISHED
// 25 (kind, new agent id), EVENT 20 + body (TxID, event id) and ACK 16 (TxID).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace TestCloud {

inline constexpr uint8_t kMagic = 0x8F;
inline constexpr uint8_t kTypeConnect = 1;
inline constexpr uint8_t kTypeEstablished = 2;
inline constexpr uint8_t kTypeEvent = 3;
inline constexpr uint8_t kTypeAck = 4;
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kConnectSize = 72;
inline constexpr size_t kEstablishedSize = 25;
inline constexpr size_t kEventHeaderSize = 20;
inline constexpr size_t kAckSize = 16;
inline constexpr size_t kLargestPacket = 65535;

using Id16 = std::array<uint8_t, 16>;

struct Header {
    uint8_t Magic;
    uint8_t Type;
    uint16_t Version;
    uint32_t Size;
};

void PutBigEndian(std::string &out, uint64_t value, int bytes);
uint64_t GetBigEndian(const uint8_t *data, int bytes);

Header ReadHeader(const uint8_t *data);
std::string HeaderBytes(uint8_t type, uint32_t size, uint8_t magic = kMagic, uint16_t version = kVersion);

struct ConnectPacket {
    Header Head;
    Id16 CustomerId;
    Id16 HardwareId;
    Id16 AgentId;
    Id16 BootId;
};
ConnectPacket ReadConnect(const uint8_t *data);

// An ESTABLISHED packet; the header fields can be given wrong on purpose.
struct EstablishedReply {
    uint8_t Kind = 1;
    Id16 AgentId{};
    uint8_t Magic = kMagic;
    uint8_t Type = kTypeEstablished;
    uint16_t Version = kVersion;
    uint32_t SizeField = kEstablishedSize;
};
std::string EstablishedBytes(const EstablishedReply &reply);

std::string EventBytes(uint64_t txid, uint32_t eventId, const std::string &body);
std::string AckBytes(uint64_t txid);

} // namespace TestCloud
