/*
 * Runs the proxy on one accepting thread plus one worker thread per connection. The accept loop
 * picks the reply for each connection and hands it to a worker, which reads, records, answers and
 * perhaps relays. The mutex guards the script, the recorded requests and the worker list. The stop
 * descriptor is an eventfd that is written once and not read back, so it stays readable and wakes
 * every thread that polls it, however many there are.
 */
#include "ConnectProxy.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Loopback.h"

namespace TestCloud {
namespace {

[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "connect proxy: %s failed: %s\n", what, std::strerror(errno));
    std::abort();
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a closed peer into a false result instead of a SIGPIPE that would end the
// process.
bool WriteAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t written = send(fd, data, length, MSG_NOSIGNAL);
        if (written <= 0) {
            return false;
        }
        data += written;
        length -= size_t(written);
    }
    return true;
}

// Connects to the "host:port" named by "CONNECT host:port ..."; -1 when it cannot.
int ConnectUpstream(const std::string &request)
{
    if (request.compare(0, 8, "CONNECT ") != 0) {
        return -1;
    }
    // For "CONNECT localhost:4443 HTTP/1.0" the target starts at 8 and end is 22, which gives
    // "localhost:4443", then host "localhost" and port "4443".
    size_t end = request.find(' ', 8);
    std::string target = request.substr(8, end == std::string::npos ? std::string::npos : end - 8);
    size_t colon = target.rfind(':');
    if (colon == std::string::npos) {
        return -1;
    }
    std::string host = target.substr(0, colon);
    std::string port = target.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = -1;
    // Tries each resolved address in turn; a failed connect resets fd to -1, which keeps the loop
    // going until one succeeds.
    for (addrinfo *entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
        fd = socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

} // namespace

ProxyReply ProxyReply::Established()
{
    ProxyReply reply;
    reply.Bytes = "HTTP/1.0 200 Connection established\r\n\r\n";
    reply.Tunnel = true;
    return reply;
}

ConnectProxy::ConnectProxy()
{
    m_ListenFd = ListenOn("127.0.0.1", 0);
    if (m_ListenFd < 0) {
        Fail("listen");
    }
    m_Port = BoundPort(m_ListenFd);
    m_StopFd = eventfd(0, EFD_CLOEXEC);
    if (m_StopFd < 0) {
        Fail("eventfd");
    }
    // Started last, because the loop reads both descriptors without a lock.
    m_AcceptThread = std::thread([this] { AcceptLoop(); });
}

ConnectProxy::~ConnectProxy()
{
    uint64_t one = 1;
    (void)!write(m_StopFd, &one, sizeof(one));
    // The accept thread is joined first: only it adds workers, so the list no longer changes while
    // the loop below walks it. The mutex must not be held here, since a worker may still need it
    // to record its request. The descriptors are closed last because the threads poll them.
    m_AcceptThread.join();
    for (std::thread &worker : m_Workers) {
        worker.join();
    }
    close(m_ListenFd);
    close(m_StopFd);
}

void ConnectProxy::Script(std::vector<ProxyReply> replies)
{
    // Restarts the script from its first reply. Connections already accepted keep the copy they
    // were given.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Replies = std::move(replies);
    m_NextReply = 0;
}

std::vector<std::string> ConnectProxy::Requests()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Requests;
}

size_t ConnectProxy::ConnectionCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Workers stay in the list until destruction, so finished connections count too.
    return m_Workers.size();
}

void ConnectProxy::AcceptLoop()
{
    for (int fd; (fd = AcceptUnlessStopped(m_ListenFd, m_StopFd)) != kStopped;) {
        if (fd < 0) {
            continue;
        }
        // Replies are handed out here, in order of acceptance, and not in the workers, whose order
        // of running is not fixed.
        std::lock_guard<std::mutex> lock(m_Mutex);
        ProxyReply reply =
            m_NextReply < m_Replies.size() ? m_Replies[m_NextReply++] : ProxyReply::Established();
        m_Workers.emplace_back([this, fd, reply] { Serve(fd, reply); });
    }
}

void ConnectProxy::Serve(int fd, ProxyReply reply)
{
    std::string request;
    char buffer[4096];
    // Without ReadRequest the request stays empty. It is still recorded, as an empty string, and
    // names no host, so such a reply opens no tunnel even when marked Tunnel.
    while (reply.ReadRequest && request.find("\r\n\r\n") == std::string::npos) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_StopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) {
            close(fd);
            return;
        }
        ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            // A client that stops sending early still has its partial request recorded and
            // answered.
            break;
        }
        request.append(buffer, size_t(got));
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Requests.push_back(request);
    }
    // Connected before the reply is written, so that the tunnel's far end is ready when the client
    // reads its "200".
    int upstream = reply.Tunnel ? ConnectUpstream(request) : -1;
    size_t offset = 0;
    std::vector<size_t> pieces =
        reply.Pieces.empty() ? std::vector<size_t>{reply.Bytes.size()} : reply.Pieces;
    for (size_t piece : pieces) {
        // Cut to what is left: for the 39 bytes of Established(), pieces of 10 and 100 send 10 and
        // then 29. Pieces that add up to less leave the rest unsent.
        piece = std::min(piece, reply.Bytes.size() - offset);
        if (!WriteAll(fd, reply.Bytes.data() + offset, piece)) {
            break;
        }
        offset += piece;
        // A pause between pieces so the client sees them in separate reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (upstream >= 0) {
        Relay(fd, upstream, m_StopFd);
        close(upstream);
    }
    close(fd);
}

// Copies whatever arrives on one side to the other until either side ends, a write fails or the
// stop descriptor turns readable. The caller keeps ownership of the descriptors and closes them.
void ConnectProxy::Relay(int client, int upstream, int stopFd)
{
    char buffer[16384];
    for (;;) {
        pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 || fds[2].revents != 0) {
            return;
        }
        for (int side = 0; side < 2; side++) {
            // A hang-up or error also sets revents, and recv then reports it as 0 or -1.
            if (fds[side].revents == 0) {
                continue;
            }
            ssize_t got = recv(fds[side].fd, buffer, sizeof(buffer), 0);
            if (got <= 0 || !WriteAll(fds[1 - side].fd, buffer, size_t(got))) {
                return;
            }
        }
    }
}

} // namespace TestCloud
