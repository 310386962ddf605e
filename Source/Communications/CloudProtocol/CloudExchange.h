// The cloud link's exchanges over a connected socket: the opening handshake (CONNECT, then the
// cloud's ESTABLISHED, checked) and reading one packet of the established connection.
#pragma once

#include "CloudPackets.h"
#include "ISocket.h"

// Each transfer of the handshake must finish within 32 s.
inline constexpr Timestamp CLOUD_TRANSFER_TIMEOUT = -320000000;

// Sends CONNECT with the ids and takes the cloud's ESTABLISHED. When the cloud assigns a new
// agent id it replaces ids->AgentId and is stored under "AG"; a failed store fails the attempt.
// A transfer's own failure is returned, any refused reply is STATUS_UNSUCCESSFUL.
STATUS CloudHandshake(ISocket *socket, CloudIds *ids, int stopFd, Timestamp timeout);

// Reads one packet into the buffer (CLOUD_MAX_PACKET bytes) and checks it. The wait has no
// time-out; it ends when stopFd turns readable.
STATUS ReceiveCloudPacket(ISocket *socket, int stopFd, uint8_t *buffer, CloudPacketHeader *header);
