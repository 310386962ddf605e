// Debian's tinyproxy as a real HTTP CONNECT proxy for a test: started in the foreground with a
// configuration written for it (loopback only, the given port), stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace TestCloud {

class Tinyproxy {
public:
    explicit Tinyproxy(uint16_t port);
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy &) = delete;
    Tinyproxy &operator=(const Tinyproxy &) = delete;

    // False when the program is missing or did not start listening in time.
    bool Running() const { return m_Running; }
    uint16_t Port() const { return m_Port; }
    // What the proxy logged so far.
    std::string Log() const;

private:
    uint16_t m_Port;
    std::string m_Directory;
    pid_t m_Pid = -1;
    bool m_Running = false;
};

} // namespace TestCloud
