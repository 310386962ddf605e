// Checks that every socket kind must pass the same way.
#pragma once

#include "ISocket.h"

// A receive blocked in another thread ends with STATUS_UNSUCCESSFUL when the socket is
// disconnected, and the socket then reports itself not connected. Call it on a connected
// socket whose peer sends nothing.
void ExpectDisconnectEndsABlockedReceive(ISocket *socket);
