/*
 * Connects a stream socket to a Unix-domain path and hands the descriptor to the base Socket. The
 * length check comes before CloseAttempt, so a path that is too long leaves an existing connection
 * alone.
 */
#include "UnixSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Trace.h"

namespace {
// Longest Unix-domain path taken, leaving room for its terminator in sun_path.
constexpr size_t UNIX_PATH_MAX_LENGTH = 107;
} // namespace

UnixSocket::UnixSocket(void *owner) : ObjectBase(owner), Socket(owner) {}

STATUS UnixSocket::ConnectUnix(const char *path)
{
    size_t length = std::strlen(path);
    if (length > UNIX_PATH_MAX_LENGTH) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "UnixPath too long");
        return STATUS_INVALID_PARAMETER;
    }
    CloseAttempt();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Unable to open socket: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    // Zeroing supplies the terminator that memcpy leaves out: a 107-byte path fills indexes 0 to
    // 106 and index 107 stays zero.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "connect() failed: %!ERRNO!", errno);
        close(fd);
        return STATUS_UNSUCCESSFUL;
    }
    TakeConnected(fd);
    return STATUS_SUCCESS;
}
