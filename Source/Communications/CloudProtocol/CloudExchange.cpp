/*
 * Runs the two exchanges of the cloud link over a socket the caller has connected. The handshake
 * sends CONNECT, reads a fixed-size ESTABLISHED reply and acts on its kind, updating the caller's
 * ids if the agent id changed. After that, packets are read in two steps, header then body, with
 * the checks of CloudPackets applied around the second read.
 */
#include "CloudExchange.h"

#include <cstring>

#include "IErrorManager.h"
#include "Rtl.h"
#include "SimpleStore.h"
#include "Trace.h"

namespace {
const UNICODE_STRING AGENT_ID_KEY = RtlConstantString(CLOUD_AGENT_ID_NAME);
} // namespace

STATUS CloudHandshake(ISocket *socket, CloudIds *ids, int stopFd, Timestamp timeout)
{
    uint8_t connect[CLOUD_CONNECT_SIZE];
    BuildConnectPacket(*ids, connect);
    STATUS status = socket->Send(connect, sizeof(connect), stopFd, &timeout);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Error sending CLOUDPROTO_CONNECT");
        ErrorLogPrintf(TRACE_ERROR, FAC_COMMUNICATIONS, "First send failed %x", uint32_t(status));
        return status;
    }
    uint8_t established[CLOUD_ESTABLISHED_SIZE];
    status = socket->Receive2(established, sizeof(established), stopFd, &timeout);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Error receiving CLOUDPROTO_ESTABLISHED");
        ErrorLogPrintf(TRACE_ERROR, FAC_COMMUNICATIONS, "First receive failed %x", uint32_t(status));
        return status;
    }
    uint8_t kind = 0;
    status = CheckEstablished(established, &kind);
    if (QV_FAILED(status)) {
        return status;
    }
    if (kind == CLOUD_AGENT_ID_UNCHANGED) {
        QV_TRACE(TRACE_INFO, FAC_COMMUNICATIONS, "CLOUDPROTO_ESTABLISHED. AgentId unchanged");
    } else if (kind == CLOUD_AGENT_ID_CHANGED) {
        // The new id follows the 8-byte header and the kind byte, so it fills bytes 9 to 24 of the
        // 25-byte reply.
        std::memcpy(ids->AgentId, established + 9, CLOUD_ID_SIZE);
        QV_TRACE(TRACE_INFO, FAC_COMMUNICATIONS, "CLOUDPROTO_ESTABLISHED. AgentId has changed.");
        // The caller's ids already hold the new agent id at this point, so they keep it even when
        // storing fails and the handshake returns an error.
        status = SetSimpleStoreValue(&AGENT_ID_KEY, ids->AgentId, CLOUD_ID_SIZE);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Could not persist AgentId: %!STATUS!", status);
            return status;
        }
    } else {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Invalid type from CLOUDPROTO_ESTABLISHED: %d", kind);
        return STATUS_UNSUCCESSFUL;
    }
    QV_TRACE(TRACE_INFO, FAC_COMMUNICATIONS, "ConnectToCloud successful.");
    return STATUS_SUCCESS;
}

STATUS ReceiveCloudPacket(ISocket *socket, int stopFd, uint8_t *buffer, CloudPacketHeader *header)
{
    STATUS status = socket->Receive2(buffer, CLOUD_HEADER_SIZE, stopFd, nullptr);
    if (QV_SUCCESS(status)) {
        // The size must be checked before it is used for the second read. The accepted range of 16
        // to 65535 leaves 8 to 65527 bytes to read, so the subtraction cannot wrap and the body
        // fits the buffer.
        status = CheckIncomingHeader(*reinterpret_cast<const uint8_t(*)[CLOUD_HEADER_SIZE]>(buffer), header);
        if (QV_FAILED(status)) {
            return status;
        }
        status = socket->Receive2(buffer + CLOUD_HEADER_SIZE, header->Size - uint32_t(CLOUD_HEADER_SIZE),
                                  stopFd, nullptr);
    }
    // Reached by a failure of either receive; a refused header has already returned above.
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Receive failed, result = %!STATUS!", status);
        return status;
    }
    // An EVENT of 18 bytes passes the header check, has its remaining 10 bytes read, and is
    // refused here.
    return CheckIncomingSize(*header);
}
