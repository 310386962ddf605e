/*
 * Gives the socket tests their peers: a listener bound to loopback, a UTF-16 host name and a way
 * to fill a connection. A listener is ready once constructed, and any failure to bind, listen or
 * read back the address aborts the test program.
 */
#include "SocketTestSupport.h"

#include <fcntl.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>

Listener::Listener(int family, uint16_t port, int backlog)
{
    m_Fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(port);
        length = sizeof(*v4);
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        v6->sin6_port = htons(port);
        length = sizeof(*v6);
        setsockopt(m_Fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    }
    if (bind(m_Fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || listen(m_Fd, backlog) != 0 ||
        getsockname(m_Fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0) {
        std::abort();
    }
    // Port 0 lets the kernel choose, so the port is read back. One cast serves both families
    // because sin_port and sin6_port lie at the same offset.
    m_Port = ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
}

Listener::~Listener()
{
    close(m_Fd);
}

int Listener::Accept(int milliseconds)
{
    pollfd ready{m_Fd, POLLIN, 0};
    if (poll(&ready, 1, milliseconds) != 1) {
        return -1;
    }
    return accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC);
}

uint16_t Listener::PeerPort(int fd)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    getpeername(fd, reinterpret_cast<sockaddr *>(&storage), &length);
    return ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
}

HostName::HostName(const std::string &text) : m_Text(text.begin(), text.end())
{
    // Length counts bytes, not characters: "host" gives 8.
    m_String.Length = USHORT(m_Text.size() * sizeof(char16_t));
    m_String.MaximumLength = m_String.Length;
    m_String.Buffer = m_Text.data();
}

void FillSendPath(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    // Non-blocking mode ends the loop: send fails once both buffers are full. Restoring the flags
    // lets the caller's next send block.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    static char chunk[65536];
    while (send(fd, chunk, sizeof(chunk), MSG_NOSIGNAL) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
}
