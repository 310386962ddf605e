/*
 * Answers one download request per connection, with a thread for each connection beside the one
 * that accepts them. A connection thread reads the request, then under m_Mutex records it, takes
 * the next scripted reply and finds the file; it sends with the mutex released, so a slow client
 * does not hold up the others. The destructor writes an eventfd that wakes the accept thread and
 * stalled connections, and joins all threads before it closes the descriptors they use.
 */
#include "DownloadServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "TestCertificates.h"

namespace DownloadServer {

namespace {
constexpr uint8_t kMagic = 0x9F;
constexpr uint8_t kOtherMagic = 0x8F;
constexpr uint8_t kRequest = 1, kSuccess = 2, kFailure = 3;
// Header 8, agent id 16 and offset 4 bytes. The size field counts them all, so a request of size
// 28 has an empty name.
constexpr uint32_t kRequestHead = 28;
// Largest request taken: the head and a name of up to 4 KiB.
constexpr uint32_t kLargestRequest = kRequestHead + 4096;
// Replies with up to this much data are sent with one call.
constexpr size_t kCoalescedData = 65536;

void Put16(std::string &out, uint16_t value)
{
    out.push_back(char(value >> 8));
    out.push_back(char(value));
}

void Put32(std::string &out, uint32_t value)
{
    Put16(out, uint16_t(value >> 16));
    Put16(out, uint16_t(value));
}

uint32_t Get32(const uint8_t *in)
{
    return uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
}

std::string Header(uint8_t magic, uint8_t type, uint32_t size)
{
    // Braces make a string of these two characters; parentheses would mean a count and a fill
    // character.
    std::string header{char(magic), char(type)};
    Put16(header, 1);
    Put32(header, size);
    return header;
}

// The size is 8 bytes of header, 2 of code, 6 of zeros and the text: "bad request" has 11
// characters, so its packet announces 27.
std::string FailurePacket(uint16_t code, const std::string &text)
{
    std::string packet = Header(kMagic, kFailure, uint32_t(16 + text.size()));
    Put16(packet, code);
    packet.append(6, '\0');
    return packet + text;
}

// The name is appended to the root directory, so empty names, leading slashes and parent steps are
// refused. Only the text is examined: a..b is refused too.
bool SafeName(const std::string &name)
{
    return !name.empty() && name[0] != '/' && name.find("..") == std::string::npos;
}
} // namespace

// Gives Handle the same calls for both transports. It borrows the descriptor, which must stay open
// until the destructor has sent the TLS close.
class Link {
public:
    // tls: null for a plain connection; otherwise the handshake runs here.
    Link(int fd, SSL_CTX *tls) : m_Fd(fd)
    {
        if (tls == nullptr) {
            return;
        }
        m_Ssl = SSL_new(tls);
        // Stops at the first failing step. The handshake blocks only this connection's thread, and
        // the receive limit set at accept covers its reads.
        m_Open = m_Ssl != nullptr && SSL_set_fd(m_Ssl, fd) == 1 && SSL_accept(m_Ssl) == 1;
    }
    ~Link()
    {
        if (m_Ssl != nullptr) {
            // A clean end of the stream, as a TLS server closes it.
            if (m_Open) {
                SSL_shutdown(m_Ssl);
            }
            SSL_free(m_Ssl);
        }
    }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    int Descriptor() const { return m_Fd; }
    // False when the TLS handshake failed (the client refused the server, for one).
    bool Open() const { return m_Open; }

    // Loops because one call may take only part of the data. A size of 0 succeeds without touching
    // data, which Handle relies on when data is null.
    bool SendAll(const char *data, size_t size)
    {
        while (size != 0) {
            // SSL_write takes an int length, hence the cap of 1 MiB a call. MSG_NOSIGNAL has no
            // counterpart there, so TLS needs SIGPIPE ignored for the whole process.
            const ssize_t sent = m_Ssl != nullptr
                                     ? SSL_write(m_Ssl, data, int(std::min<size_t>(size, 1 << 20)))
                                     : send(m_Fd, data, size, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            data += sent;
            size -= size_t(sent);
        }
        return true;
    }

    // What one read gives: 0 at the end of the stream, below 0 on failure.
    ssize_t Receive(uint8_t *buffer, size_t size)
    {
        return m_Ssl != nullptr ? SSL_read(m_Ssl, buffer, int(std::min<size_t>(size, 1 << 20)))
                                : recv(m_Fd, buffer, size, 0);
    }

    bool ReceiveAll(uint8_t *buffer, size_t size)
    {
        while (size != 0) {
            const ssize_t got = Receive(buffer, size);
            if (got <= 0) {
                return false;
            }
            buffer += got;
            size -= size_t(got);
        }
        return true;
    }

private:
    int m_Fd;
    SSL *m_Ssl = nullptr;
    bool m_Open = true;
};

std::string Describe(const Reply &reply)
{
    switch (reply.What) {
    case Mode::Serve:
        return "serve";
    case Mode::CutAfter:
        return "cut " + std::to_string(reply.Bytes);
    case Mode::Failure:
        return "failure " + std::to_string(reply.Code) + " " + reply.Text;
    case Mode::Corrupt:
        return "corrupt";
    case Mode::Stall:
        return "stall " + std::to_string(reply.Bytes);
    case Mode::BadMagic:
        return "bad-magic";
    case Mode::SizeMismatch:
        return "size-delta " + std::to_string(reply.SizeDelta);
    }
    return "?";
}

// A failure leaves m_ListenFd at -1 and starts no thread, so check Listening() after construction.
Server::Server(const std::string &address, uint16_t port, std::string root,
               const TestCloud::TestCertificates *certificates)
    : m_Root(std::move(root))
{
    if (certificates != nullptr) {
        // A write to a client that is gone must fail, not end the process.
        signal(SIGPIPE, SIG_IGN);
        m_Tls = SSL_CTX_new(TLS_server_method());
        if (m_Tls == nullptr || SSL_CTX_set_min_proto_version(m_Tls, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(m_Tls, TLS1_2_VERSION) != 1 || !certificates->UseIn(m_Tls)) {
            SSL_CTX_free(m_Tls);
            m_Tls = nullptr;
            return;
        }
    }
    m_ListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_ListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    socklen_t length = sizeof(bound);
    // getsockname fills bound with the port the kernel picked when 0 was asked for.
    if (bind(m_ListenFd, reinterpret_cast<sockaddr *>(&bound), sizeof(bound)) != 0 ||
        listen(m_ListenFd, 16) != 0 ||
        getsockname(m_ListenFd, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        close(m_ListenFd);
        m_ListenFd = -1;
        return;
    }
    m_Port = ntohs(bound.sin_port);
    // Made before the thread starts, since AcceptLoop polls it from its first pass.
    m_StopFd = eventfd(0, EFD_CLOEXEC);
    m_Acceptor = std::thread([this] { AcceptLoop(); });
}

Server::~Server()
{
    if (m_ListenFd < 0) {
        SSL_CTX_free(m_Tls);
        return;
    }
    // The eventfd is never read, so one write keeps it readable and wakes every thread that polls
    // it.
    uint64_t one = 1;
    (void)!write(m_StopFd, &one, sizeof(one));
    // Once the acceptor has ended, m_Connections cannot grow and needs no lock. A connection still
    // waiting for its request does not poll the eventfd; its join lasts until data, a close or the
    // receive limit.
    m_Acceptor.join();
    for (std::thread &connection : m_Connections) {
        connection.join();
    }
    close(m_ListenFd);
    close(m_StopFd);
    SSL_CTX_free(m_Tls);
}

// A reply in progress holds its own shared_ptr, so replacing a name leaves the bytes it is sending
// intact.
void Server::Serve(const std::string &name, std::string bytes)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Files[name] = std::make_shared<const std::string>(std::move(bytes));
}

void Server::Script(std::vector<Reply> replies)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Script.insert(m_Script.end(), replies.begin(), replies.end());
}

void Server::OnRequest(std::function<void(const Request &, const Reply &)> callback)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_OnRequest = std::move(callback);
}

std::vector<Request> Server::Requests()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Requests;
}

// Counts well-formed requests since construction, not since this call. True means recorded, not
// yet answered.
bool Server::WaitForRequests(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, timeout, [&] { return m_Requests.size() >= count; });
}

Reply Server::NextReply()
{
    if (m_Script.empty()) {
        return Reply{};
    }
    Reply reply = m_Script.front();
    m_Script.pop_front();
    return reply;
}

// Called with m_Mutex held, like NextReply. Bytes given to Serve win over a file in the root,
// which is read anew for each request. Null means there is no such file.
std::shared_ptr<const std::string> Server::FileFor(const std::string &name)
{
    auto found = m_Files.find(name);
    if (found != m_Files.end()) {
        return found->second;
    }
    if (m_Root.empty() || !SafeName(name)) {
        return nullptr;
    }
    std::ifstream file(m_Root + "/" + name, std::ios::binary);
    if (!file) {
        return nullptr;
    }
    std::ostringstream content;
    content << file.rdbuf();
    return std::make_shared<const std::string>(content.str());
}

void Server::AcceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{m_ListenFd, POLLIN, 0}, {m_StopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        int client = accept4(m_ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            // A client that never sends its request cannot hold the server's end.
            timeval limit{10, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Connections.emplace_back([this, client] {
                {
                    // The inner block destroys the Link before the descriptor is closed; the other
                    // way round, the TLS close could reach a reused descriptor.
                    Link link(client, m_Tls);
                    if (link.Open()) {
                        Handle(link);
                    }
                }
                close(client);
            });
        }
    }
}

void Server::Handle(Link &client)
{
    uint8_t requestHead[8];
    if (!client.ReceiveAll(requestHead, sizeof(requestHead))) {
        return;
    }
    // The size includes the 8 bytes just read. The lower bound keeps size - 8 from wrapping and
    // leaves at least 20 bytes for the id and offset; the upper one limits the allocation.
    const uint32_t size = Get32(requestHead + 4);
    if (requestHead[0] != kMagic || requestHead[1] != kRequest || size < kRequestHead ||
        size > kLargestRequest) {
        const std::string refusal = FailurePacket(3, "bad request");
        client.SendAll(refusal.data(), refusal.size());
        return;
    }
    std::vector<uint8_t> body(size - 8);
    if (!client.ReceiveAll(body.data(), body.size())) {
        return;
    }
    Request request{std::string(body.begin(), body.begin() + 16), Get32(body.data() + 16),
                    std::string(body.begin() + 20, body.end())};
    std::shared_ptr<const std::string> file;
    Reply reply;
    std::function<void(const Request &, const Reply &)> callback;
    {
        // One lock over these steps hands out scripted replies in the order the requests are
        // recorded.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Requests.push_back(request);
        reply = NextReply();
        file = FileFor(request.Name);
        callback = m_OnRequest;
    }
    m_Changed.notify_all();
    // Called without the lock, so the callback may use the server's methods; calls from different
    // connections can overlap.
    if (callback) {
        callback(request, reply);
    }
    // The reply's head, then the data straight from the file (the first byte changed on purpose
    // when the reply corrupts it).
    std::string head;
    const char *data = nullptr;
    size_t length = 0;
    // These two modes answer even for an unknown name. The others give way to a missing file or an
    // offset beyond the end, though their scripted reply is used up.
    if (reply.What == Mode::Failure) {
        head = FailurePacket(reply.Code, reply.Text);
    } else if (reply.What == Mode::BadMagic) {
        head = Header(kOtherMagic, kSuccess, 12);
        Put32(head, 0);
    } else if (file == nullptr) {
        head = FailurePacket(2, "no such file: " + request.Name);
    } else if (request.Offset > file->size()) {
        head = FailurePacket(1, "invalid starting offset");
    } else {
        data = file->data() + request.Offset;
        length = file->size() - request.Offset;
        // Computed before any cut. For a 1000-byte file, offset 200 and Cut(100), it is 812 while
        // 100 bytes follow; SizeDelta(5) gives 817 with all 800 sent.
        const int64_t announced =
            int64_t(12 + length) + (reply.What == Mode::SizeMismatch ? reply.SizeDelta : 0);
        if (reply.What == Mode::CutAfter || reply.What == Mode::Stall) {
            length = std::min<size_t>(length, reply.Bytes);
        }
        head = Header(kMagic, kSuccess, uint32_t(announced));
        Put32(head, 0);
        if (reply.What == Mode::Corrupt && length != 0) {
            // The file's bytes are shared and const, so the changed one travels in the head: 0x4D
            // goes out as 0x17.
            head.push_back(char(data[0] ^ 0x5A));
            data++;
            length--;
        }
    }
    // A small reply goes out in one piece, as one packet; a large one's data straight from the file.
    if (length <= kCoalescedData) {
        head.append(data, length);
        length = 0;
    }
    // Except for Stall, returning here closes the connection, which is what ends a CutAfter reply
    // early.
    if (!client.SendAll(head.data(), head.size()) || !client.SendAll(data, length) ||
        reply.What != Mode::Stall) {
        return;
    }
    // Stalled: hold the connection until the client closes it or the server stops.
    pollfd fds[2] = {{client.Descriptor(), POLLIN, 0}, {m_StopFd, POLLIN, 0}};
    // Whatever the client still sends is read and dropped, or poll would keep returning at once.
    while (poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) == 0) {
        uint8_t drain[256];
        if (client.Receive(drain, sizeof(drain)) <= 0) {
            return;
        }
    }
}

} // namespace DownloadServer
