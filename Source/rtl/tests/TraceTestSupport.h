// Test support for the trace log: a private mount namespace in which /var/log is an empty tmpfs,
// so the real log paths can be opened without touching the host, and a syslog collector bound at
// /dev/log (there is no syslog daemon on the build machines).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace TraceTestSupport {

// Mounts a tmpfs over dir in this process's private mount namespace (entered on first use).
inline ::testing::AssertionResult MountPrivateTmpfs(const char *dir)
{
    static bool s_Private = false;
    if (!s_Private) {
        if (unshare(CLONE_NEWNS) != 0) {
            return ::testing::AssertionFailure()
                   << "unshare(CLONE_NEWNS): " << std::strerror(errno) << " (these tests run as root)";
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return ::testing::AssertionFailure() << "making / private: " << std::strerror(errno);
        }
        s_Private = true;
    }
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
        return ::testing::AssertionFailure() << "tmpfs over " << dir << ": " << std::strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

inline std::string ReadFile(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

struct SyslogMessage {
    int severity;
    std::string text;
};

// A datagram socket at /dev/log over a private tmpfs /dev, collecting what syslog() sends.
class SyslogCollector {
public:
    ::testing::AssertionResult Start()
    {
        ::testing::AssertionResult mounted = MountPrivateTmpfs("/dev");
        if (!mounted) {
            return mounted;
        }
        m_Mounted = true;
        m_Socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, "/dev/log", sizeof(address.sun_path) - 1);
        if (m_Socket < 0 || bind(m_Socket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            return ::testing::AssertionFailure() << "binding /dev/log: " << std::strerror(errno);
        }
        closelog();
        return ::testing::AssertionSuccess();
    }

    // Ends the collection and gives /dev back to the rest of the test program.
    void Stop()
    {
        closelog();
        if (m_Socket >= 0) {
            close(m_Socket);
            m_Socket = -1;
        }
        if (m_Mounted) {
            umount2("/dev", MNT_DETACH);
            m_Mounted = false;
        }
    }

    // The messages received since the last call: severity and the text after "ident[pid]: ".
    std::vector<SyslogMessage> Take()
    {
        std::vector<SyslogMessage> messages;
        char datagram[4096];
        ssize_t length;
        while ((length = recv(m_Socket, datagram, sizeof(datagram), MSG_DONTWAIT)) > 0) {
            std::string raw(datagram, size_t(length));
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

private:
    int m_Socket = -1;
    bool m_Mounted = false;
};

} // namespace TraceTestSupport
