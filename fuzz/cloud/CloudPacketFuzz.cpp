// Input: what the cloud sends on one connection. The first 25 bytes are taken as its
// ESTABLISHED reply, the rest as a stream of packets read as the receive loop reads them: an
// 8-byte header, checked, then its body, checked. Every packet taken must be an EVENT or an ACK
// of a size the protocol allows, lying wholly within the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CloudPackets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < CLOUD_ESTABLISHED_SIZE) {
        return 0;
    }
    uint8_t established[CLOUD_ESTABLISHED_SIZE];
    std::memcpy(established, data, sizeof(established));
    uint8_t kind = 0;
    if (QV_SUCCESS(CheckEstablished(established, &kind)) && kind != data[8]) {
        std::abort();
    }
    size_t at = CLOUD_ESTABLISHED_SIZE;
    while (size - at >= CLOUD_HEADER_SIZE) {
        uint8_t header[CLOUD_HEADER_SIZE];
        std::memcpy(header, data + at, sizeof(header));
        CloudPacketHeader packet{};
        if (QV_FAILED(CheckIncomingHeader(header, &packet))) {
            return 0;
        }
        if (packet.Size < CLOUD_ACK_SIZE || packet.Size > CLOUD_MAX_PACKET ||
            (packet.Type != CLOUDPROTO_EVENT && packet.Type != CLOUDPROTO_ACK)) {
            std::abort();
        }
        if (size - at < packet.Size || QV_FAILED(CheckIncomingSize(packet))) {
            return 0;
        }
        if ((packet.Type == CLOUDPROTO_ACK && packet.Size != CLOUD_ACK_SIZE) ||
            (packet.Type == CLOUDPROTO_EVENT && packet.Size < CLOUD_EVENT_HEADER_SIZE)) {
            std::abort();
        }
        at += packet.Size;
    }
    return 0;
}
