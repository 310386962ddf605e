// The fake download server: the large-file download protocol over TCP on loopback, plain or in
// TLS 1.2 with the test cloud's certificates, written from the packet layouts alone (no agent
// code). A request {header 0x9F 1 1 size, 16-byte agent
// id, u32 offset, name} is answered with SUCCESS {header 0x9F 2 1 size, u32 0, the file's bytes
// from the offset} or FAILURE {header 0x9F 3 1 size, u16 code, 6 bytes, text}; all big-endian.
// Files come from memory or a directory. Scripted replies misbehave on purpose, one request each.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/types.h>

namespace TestCloud {
class TestCertificates;
}

namespace DownloadServer {

struct Request {
    std::string AgentId; // 16 bytes as sent
    uint32_t Offset;
    std::string Name;
};

enum class Mode {
    Serve,        // the file from the offset (FAILURE 1 beyond its end, FAILURE 2 for an unknown name)
    CutAfter,     // SUCCESS for the whole rest, but only Bytes of data, then the connection closes
    Failure,      // FAILURE with Code and Text
    Corrupt,      // SUCCESS with the first data byte changed
    Stall,        // SUCCESS, Bytes of data, then nothing until the client goes or the server stops
    BadMagic,     // a reply with magic 0x8F
    SizeMismatch, // SUCCESS whose size announces SizeDelta bytes more (or fewer) than it sends
};

struct Reply {
    Mode What = Mode::Serve;
    uint64_t Bytes = 0;
    uint16_t Code = 1;
    std::string Text;
    int64_t SizeDelta = 0;
};

inline Reply Cut(uint64_t bytes)
{
    return Reply{Mode::CutAfter, bytes, 0, {}, 0};
}
inline Reply Failure(uint16_t code, std::string text)
{
    return Reply{Mode::Failure, 0, code, std::move(text), 0};
}
inline Reply Corrupted()
{
    return Reply{Mode::Corrupt, 0, 0, {}, 0};
}
inline Reply Stall(uint64_t bytes)
{
    return Reply{Mode::Stall, bytes, 0, {}, 0};
}
inline Reply BadMagic()
{
    return Reply{Mode::BadMagic, 0, 0, {}, 0};
}
inline Reply SizeDelta(int64_t delta)
{
    return Reply{Mode::SizeMismatch, 0, 0, {}, delta};
}

// The reply as a short text for logs: "serve", "cut 100", "failure 1 text", ...
std::string Describe(const Reply &reply);

// One client's connection, plain or TLS.
class Link;

class Server {
public:
    // Listens on address:port (0: any free port); files of root (when given) are served by name.
    // With certificates, every connection is TLS 1.2 in which the server presents them.
    explicit Server(const std::string &address = "127.0.0.1", uint16_t port = 0, std::string root = "",
                    const TestCloud::TestCertificates *certificates = nullptr);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    uint16_t Port() const { return m_Port; }
    bool Listening() const { return m_ListenFd >= 0; }

    void Serve(const std::string &name, std::string bytes);
    // Replies for the next requests, one each, in order; then Serve again.
    void Script(std::vector<Reply> replies);
    std::vector<Request> Requests();
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Called for each request with the reply chosen, before it is sent.
    void OnRequest(std::function<void(const Request &, const Reply &)> callback);

private:
    void AcceptLoop();
    void Handle(Link &client);
    std::shared_ptr<const std::string> FileFor(const std::string &name);
    Reply NextReply();

    std::string m_Root;
    SSL_CTX *m_Tls = nullptr;
    int m_ListenFd = -1;
    int m_StopFd = -1;
    uint16_t m_Port = 0;
    std::thread m_Acceptor;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::map<std::string, std::shared_ptr<const std::string>> m_Files;
    std::deque<Reply> m_Script;
    std::vector<Request> m_Requests;
    std::vector<std::thread> m_Connections;
    std::function<void(const Request &, const Reply &)> m_OnRequest;
};

} // namespace DownloadServer
