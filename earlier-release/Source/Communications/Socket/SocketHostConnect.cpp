#include "Socket.h"

// The interface has no connect by host and port text: only the plain socket has one.
STATUS ConnectHostText(ISocket *socket, const char *host, const char *port, int extraFd, Timestamp *timeout,
                       uint32_t flags)
{
    auto *plain = dynamic_cast<Socket *>(socket);
    if (plain == nullptr) {
        return STATUS_NOT_IMPLEMENTED;
    }
    return plain->Connect2(host, port, extraFd, timeout, flags);
}
