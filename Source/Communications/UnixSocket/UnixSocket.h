// UnixSocket: the agent's stream socket (Socket.h) connected by Unix-domain path instead of host
// name; sending, receiving, waits and Disconnect are the socket's own.
#pragma once

#include "Socket.h"

class UnixSocket : public Socket {
public:
    explicit UnixSocket(void *owner);

    // Connects at once (a listening peer accepts without waiting). A path longer than 107 bytes
    // is refused with STATUS_INVALID_PARAMETER ("UnixPath too long"); a failed connect gives
    // STATUS_UNSUCCESSFUL ("connect() failed: %!ERRNO!"). The previous connection is closed first.
    STATUS ConnectUnix(const char *path);

protected:
    ~UnixSocket() override = default;
};
