/*
 * Takes the place of a syslog daemon by receiving the datagrams of the C library's syslog() on a
 * socket bound at /dev/log. Start has to succeed before the messages are sent, Take empties the
 * socket's queue without waiting for more, and Stop removes the socket and the mount.
 */
#include "SyslogCollector.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "PrivateMounts.h"

namespace PrivateMounts {

::testing::AssertionResult SyslogCollector::Start()
{
    ::testing::AssertionResult mounted = MountTmpfs({"/dev"});
    if (!mounted) {
        return mounted;
    }
    // Noted before the socket is made, so Stop uncovers /dev even when the bind fails.
    m_Mounted = true;
    m_Socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, "/dev/log", sizeof(address.sun_path) - 1);
    if (m_Socket < 0 || bind(m_Socket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        return ::testing::AssertionFailure() << "binding /dev/log: " << std::strerror(errno);
    }
    // syslog() keeps its connection to the host's /dev/log until it is closed.
    closelog();
    return ::testing::AssertionSuccess();
}

void SyslogCollector::Stop()
{
    closelog();
    if (m_Socket >= 0) {
        close(m_Socket);
        m_Socket = -1;
    }
    if (m_Mounted) {
        // A lazy unmount works while files below /dev are still open, where a plain one would fail
        // as busy.
        umount2("/dev", MNT_DETACH);
        m_Mounted = false;
    }
}

std::vector<SyslogMessage> SyslogCollector::Take()
{
    std::vector<SyslogMessage> messages;
    char datagram[4096];
    ssize_t length;
    while ((length = recv(m_Socket, datagram, sizeof(datagram), MSG_DONTWAIT)) > 0) {
        std::string raw(datagram, size_t(length));
        // The datagram starts with the priority in angle brackets: "<11>app[7]: text" gives 11,
        // and LOG_PRI(11) keeps the low three bits, severity 3.
        int priority = std::atoi(raw.c_str() + 1);
        size_t body = raw.find("]: ");
        body = body == std::string::npos ? raw.find(": ") + 2 : body + 3;
        std::string text = raw.substr(body);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) {
            text.pop_back();
        }
        messages.push_back({LOG_PRI(priority), text});
    }
    return messages;
}

} // namespace PrivateMounts
