/*
 * Wraps the socket calls that the test cloud's peers need to listen, learn their port, accept and
 * connect. A listener opened on port 0 gets its number from the kernel, which BoundPort then reads
 * back. Descriptors are created close-on-exec and belong to the caller, and failed calls close
 * what they opened.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TestCloud {

int ListenOn(const std::string &address, uint16_t port)
{
    sockaddr_storage storage{};
    socklen_t length;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    // Only numeric addresses parse; a host name such as "localhost" matches neither family and
    // gives -1.
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(*v4);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(*v6);
    } else {
        return -1;
    }
    int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // SO_REUSEADDR has to be set before bind to have effect: it lets a fixed port be bound again
    // while old connections on it linger in TIME_WAIT.
    if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
                    bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || listen(fd, 16) != 0)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

uint16_t BoundPort(int fd)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0) {
        return 0;
    }
    // sin_port and sin6_port sit at the same offset.
    return ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
}

int AcceptUnlessStopped(int listenFd, int stopFd)
{
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
        return -1;
    }
    // Checked before accepting, so a stop wins over a connection that is already waiting. The stop
    // descriptor is not read, which leaves it readable for other threads and later calls.
    if (fds[1].revents != 0) {
        return kStopped;
    }
    return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

int ConnectLoopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

} // namespace TestCloud
