// The download connection's socket: made under the owner's context and connected to the server
// named by a request.
#pragma once

#include <cstdint>

#include "ISocket.h"

// On failure the status is returned and *socket stays null.
STATUS CreateDownloadSocket(IObject *owner, ISocket **socket);
// No extra descriptor: a stop does not interrupt the connect itself.
STATUS ConnectDownloadSocket(ISocket *socket, PCUNICODE_STRING host, uint16_t port);
