// A scripted HTTP CONNECT proxy on loopback. Each connection reads the client's request up to
// its blank line, records it, and answers with the next scripted reply (written in the given
// pieces); a reply marked Tunnel then relays bytes both ways to the host and port the request
// named, as a real proxy does after "200".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TestCloud {

struct ProxyReply {
    std::string Bytes;
    std::vector<size_t> Pieces; // sizes of successive writes; empty: one write
    bool Tunnel = false;
    bool ReadRequest = true; // false: answer without waiting for the request

    static ProxyReply Established(); // "HTTP/1.0 200 Connection established" and a tunnel
};

class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy &) = delete;
    ConnectProxy &operator=(const ConnectProxy &) = delete;

    uint16_t Port() const { return m_Port; }
    // Replies for the next connections in order; after them every connection gets Established().
    void Script(std::vector<ProxyReply> replies);
    std::vector<std::string> Requests();
    size_t ConnectionCount();

private:
    void AcceptLoop();
    void Serve(int fd, ProxyReply reply);
    static void Relay(int client, int upstream, int stopFd);

    int m_ListenFd = -1;
    int m_StopFd = -1;
    uint16_t m_Port = 0;
    std::thread m_AcceptThread;
    std::mutex m_Mutex;
    std::vector<ProxyReply> m_Replies;
    size_t m_NextReply = 0;
    std::vector<std::string> m_Requests;
    std::vector<std::thread> m_Workers;
};

} // namespace TestCloud
