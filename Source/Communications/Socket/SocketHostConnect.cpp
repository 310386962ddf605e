/*
 * Forwards a connect by text to the interface's own Connect2.
 */
#include "Socket.h"

STATUS ConnectHostText(ISocket *socket, const char *host, const char *port, int extraFd, Timestamp *timeout,
                       uint32_t flags)
{
    return socket->Connect2(host, port, extraFd, timeout, flags);
}
