// The socket helper: makes a plain or TLS socket for a component and connects it by counted
// UTF-16 host name and port, with or without a time-out.
#pragma once

#include <cstdint>

#include "ISocket.h"

// A socket object of the class (CLSID_Socket or CLSID_SSLSocket) made under the owner's context,
// by its ISocket view; nothing is logged. On failure *socket stays null.
STATUS CreateSocketObject(IObject *owner, uint32_t classId, ISocket **socket);

namespace SocketHelper {

// A TLS socket when secure, else a plain one, made under the owner's context. On failure the
// status is returned and *socket stays null.
STATUS Create(IObject *owner, bool secure, ISocket **socket);
STATUS Connect(ISocket *socket, PCUNICODE_STRING host, uint16_t port);
// The caller's time-out (null: none) is not changed; flags as for Connect2.
STATUS ConnectEx(ISocket *socket, PCUNICODE_STRING host, uint16_t port, const Timestamp *timeout,
                 uint32_t flags);

} // namespace SocketHelper
