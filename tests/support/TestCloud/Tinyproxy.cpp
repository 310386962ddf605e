/*
 * Runs the proxy as a child process tied to the object's lifetime. The constructor writes a
 * configuration into a fresh temporary directory, forks, then polls the port until a connection
 * succeeds; the destructor stops the child before removing its files. An early return leaves
 * m_Running false, and m_Pid and m_Directory tell the destructor how far construction got.
 */
#include "Tinyproxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "Loopback.h"

namespace TestCloud {
namespace {

constexpr char kProgram[] = "/usr/bin/tinyproxy";

bool Listening(uint16_t port)
{
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
        close(fd);
    }
    return fd >= 0;
}

} // namespace

Tinyproxy::Tinyproxy(uint16_t port) : m_Port(port)
{
    if (access(kProgram, X_OK) != 0) {
        return;
    }
    char directory[] = "/tmp/tinyproxy.XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        return;
    }
    m_Directory = directory;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child reads it.
    std::ofstream(m_Directory + "/tinyproxy.conf") << "Port " << port << "\n"
                                                   << "Listen 127.0.0.1\n"
                                                   << "Allow 127.0.0.1\n"
                                                   << "Timeout 30\n"
                                                   << "MaxClients 8\n"
                                                   << "LogLevel Info\n";
    std::string configuration = m_Directory + "/tinyproxy.conf";
    std::string log = m_Directory + "/tinyproxy.log";
    m_Pid = fork();
    if (m_Pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execl(kProgram, kProgram, "-d", "-c", configuration.c_str(), static_cast<char *>(nullptr));
        // Reached only when exec fails; _exit skips the exit handlers and buffered output
        // inherited from the test process.
        _exit(127);
    }
    // Up to 200 tries 25 ms apart allow about 5 seconds; a failed fork skips the loop.
    for (int i = 0; i < 200 && m_Pid > 0 && !m_Running; i++) {
        m_Running = Listening(port);
        if (!m_Running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
}

Tinyproxy::~Tinyproxy()
{
    if (m_Pid > 0) {
        kill(m_Pid, SIGTERM);
        // Waiting reaps the child, so it can no longer write to the log when that is removed.
        waitpid(m_Pid, nullptr, 0);
    }
    if (!m_Directory.empty()) {
        std::remove((m_Directory + "/tinyproxy.conf").c_str());
        std::remove((m_Directory + "/tinyproxy.log").c_str());
        rmdir(m_Directory.c_str());
    }
}

std::string Tinyproxy::Log() const
{
    std::ifstream file(m_Directory + "/tinyproxy.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace TestCloud
