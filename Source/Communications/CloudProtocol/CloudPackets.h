// The packets of the cloud link. Every packet starts with the 8-byte big-endian common header
// {magic 0x8F, type, version 1, total size}; the agent opens with CONNECT (72 bytes), the cloud
// answers ESTABLISHED (25), and both sides then send EVENT packets (20 bytes and the protobuf
// body, at most 65535 in all) and acknowledge each other's events with ACK (16) by TxID.
// These are the layouts and the checks the agent applies to what it receives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "RtlTypes.h"
#include "Status.h"

inline constexpr uint8_t CLOUD_MAGIC = 0x8F;
inline constexpr uint16_t CLOUD_VERSION = 1;

enum CloudPacketType : uint8_t {
    CLOUDPROTO_CONNECT = 1,
    CLOUDPROTO_ESTABLISHED = 2,
    CLOUDPROTO_EVENT = 3,
    CLOUDPROTO_ACK = 4,
};

// The first two bytes read as one word, magic in the high byte.
constexpr uint16_t CloudTypeWord(CloudPacketType type)
{
    return uint16_t(CLOUD_MAGIC << 8 | type);
}

inline constexpr size_t CLOUD_HEADER_SIZE = 8;
inline constexpr size_t CLOUD_CONNECT_SIZE = 72;
inline constexpr size_t CLOUD_ESTABLISHED_SIZE = 25;
inline constexpr size_t CLOUD_EVENT_HEADER_SIZE = 20;
inline constexpr size_t CLOUD_ACK_SIZE = 16;
inline constexpr size_t CLOUD_MAX_PACKET = 65535;
inline constexpr size_t CLOUD_ID_SIZE = 16;
// Where the TxID of an EVENT or ACK packet lies.
inline constexpr size_t CLOUD_TXID_OFFSET = 8;
inline constexpr size_t CLOUD_EVENT_ID_OFFSET = 16;

// ESTABLISHED kinds.
inline constexpr uint8_t CLOUD_AGENT_ID_UNCHANGED = 1;
inline constexpr uint8_t CLOUD_AGENT_ID_CHANGED = 2;

// The ids the agent introduces itself with; copied byte for byte, never swapped.
struct CloudIds {
    uint8_t CustomerId[CLOUD_ID_SIZE];
    uint8_t HardwareId[CLOUD_ID_SIZE];
    uint8_t AgentId[CLOUD_ID_SIZE];
    uint8_t BootId[CLOUD_ID_SIZE];
};

// The settings-store names of the agent's and the customer's ids.
inline constexpr char16_t CLOUD_AGENT_ID_NAME[] = u"AG";
inline constexpr char16_t CLOUD_CUSTOMER_ID_NAME[] = u"CU";

// The settings-store value of that name as a 16-byte id; all zero when it is missing or not 16
// bytes long.
void ReadCloudId(const char16_t *name, uint8_t (&id)[CLOUD_ID_SIZE]);

void PutBigEndian16(uint8_t *out, uint16_t value);
void PutBigEndian32(uint8_t *out, uint32_t value);
void PutBigEndian64(uint8_t *out, uint64_t value);
uint16_t GetBigEndian16(const uint8_t *in);
uint32_t GetBigEndian32(const uint8_t *in);
uint64_t GetBigEndian64(const uint8_t *in);

void WriteCloudHeader(uint8_t *packet, CloudPacketType type, uint32_t size);
void BuildConnectPacket(const CloudIds &ids, uint8_t (&packet)[CLOUD_CONNECT_SIZE]);
void BuildAckPacket(uint64_t txid, uint8_t (&packet)[CLOUD_ACK_SIZE]);
// The 20-byte header in front of an event body; the TxID is written at each sending.
void WriteEventHeader(uint8_t *frame, uint32_t bodyLength, uint32_t eventId);
void WriteFrameTxId(uint8_t *frame, uint64_t txid);

// Checks an ESTABLISHED packet's header (magic and type, version, size field, in this order)
// and gives its kind; the kind itself is judged by the caller. STATUS_UNSUCCESSFUL, logged.
STATUS CheckEstablished(const uint8_t (&packet)[CLOUD_ESTABLISHED_SIZE], uint8_t *kind);

// A packet header read on the established connection.
struct CloudPacketHeader {
    CloudPacketType Type;
    uint32_t Size;
};

// Only EVENT and ACK packets of version 1 and 16 to 65535 bytes are taken; anything else is
// logged and STATUS_UNSUCCESSFUL (the connection is reset). The body is not read yet.
STATUS CheckIncomingHeader(const uint8_t (&header)[CLOUD_HEADER_SIZE], CloudPacketHeader *out);
// After the body was read: an ACK is exactly 16 bytes, an EVENT at least 20.
STATUS CheckIncomingSize(const CloudPacketHeader &header);
