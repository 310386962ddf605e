/*
 * Accepts TLS connections on one thread and serves each on a thread of its own, which polls its
 * socket and a wake-up eventfd. A round of that loop takes queued commands, advances the TLS
 * handshake, reads and parses packets, queues acks and writes what is pending. Results land in
 * vectors guarded by the server's mutex; a change there bumps a generation counter that WaitUntil
 * sleeps on. Test calls such as Inject and End go the other way, through the newest connection's
 * command queue. Where both mutexes are held, the server's is taken first and the connection's
 * command mutex second.
 */
#include "TestCloudServer.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>

#include "Loopback.h"

namespace TestCloud {
namespace {

// The message text comes from errno, so call this before anything else can overwrite it.
[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "test cloud: %s failed: %s\n", what, std::strerror(errno));
    std::abort();
}

// An eventfd write takes exactly 8 bytes and adds them to a counter, so three wakes before a read
// leave 3 there and the fd polls readable until it is drained.
void Wake(int fd)
{
    uint64_t one = 1;
    if (write(fd, &one, sizeof(one)) != sizeof(one)) {
        Fail("eventfd write");
    }
}

// One read resets the counter to zero however many wakes it holds. The result is ignored because
// an empty counter on the non-blocking fd just fails the read.
void Drain(int fd)
{
    uint64_t value;
    (void)!read(fd, &value, sizeof(value));
}

} // namespace

// One accepted connection and the thread that serves it. Only that thread touches the SSL
// object; tests reach it through the command queue and the wake-up eventfd.
class Server::Connection {
public:
    Connection(Server &server, int fd, int index) : m_Server(server), m_Fd(fd), m_Index(index)
    {
        m_WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_WakeFd < 0) {
            Fail("eventfd");
        }
        m_Summary.Accepted = std::chrono::steady_clock::now();
        // Started last, when the eventfd and the other members are ready, since Run uses them at
        // once.
        m_Thread = std::thread([this] { Run(); });
    }

    ~Connection()
    {
        // Commands queued earlier still run first, so an End already in the queue decides how the
        // connection closes. If the thread has finished, Post returns false and the join returns
        // at once.
        Post(Command{Command::Stop, {}, Ending::Close});
        m_Thread.join();
        // The thread polls this fd, so it may be closed only after the join.
        close(m_WakeFd);
    }

    bool Live()
    {
        std::lock_guard<std::mutex> lock(m_CommandMutex);
        return !m_Finished;
    }

    // Bytes is read for Send and How for End; the other kinds ignore both.
    struct Command {
        enum Kind { Send, End, Stop, StopReading, Read } What;
        std::string Bytes;
        Ending How;
    };

    // True means queued, not carried out: a connection that ends before its next round drops the
    // command. Push and wake share the lock with TakeCommands' drain and swap, so a wake-up cannot
    // be drained while its command stays behind.
    bool Post(Command command)
    {
        std::lock_guard<std::mutex> lock(m_CommandMutex);
        if (m_Finished) {
            return false;
        }
        m_Commands.push_back(std::move(command));
        Wake(m_WakeFd);
        return true;
    }

    ConnectionSummary Summary()
    {
        std::lock_guard<std::mutex> lock(m_Server.m_Mutex);
        return m_Summary;
    }

private:
    // A connection moves from TlsHandshake to AwaitConnect, then to Established after a Reply or
    // Raw step, or to Held after a Silent one. In Held, incoming bytes are still read and counted
    // but stay unparsed.
    enum Phase { TlsHandshake, AwaitConnect, Established, Held };

    void Run()
    {
        // Non-blocking, so that the SSL calls return WANT_READ or WANT_WRITE instead of blocking a
        // thread that must also serve commands and late acks.
        fcntl(m_Fd, F_SETFL, fcntl(m_Fd, F_GETFL) | O_NONBLOCK);
        m_Ssl = SSL_new(m_Server.m_Context);
        if (m_Ssl == nullptr || SSL_set_fd(m_Ssl, m_Fd) != 1) {
            Fail("SSL_new");
        }
        Ending ending = Ending::Close;
        while (Step(ending)) {
        }
        Finish(ending);
    }

    // One round of waiting and work; false when the connection is over.
    bool Step(Ending &ending)
    {
        // Leaving out POLLIN while reading is stopped keeps unread data in the socket from waking
        // the loop again and again.
        short in = m_Reading || m_Phase == TlsHandshake ? POLLIN : 0;
        pollfd fds[2] = {{m_Fd, short(in | (m_Out.empty() && !m_WantWrite ? 0 : POLLOUT)), 0},
                         {m_WakeFd, POLLIN, 0}};
        // The returned events are not examined: after any wake-up the steps below all try their
        // work, and the non-blocking calls find out what is ready.
        if (poll(fds, 2, PollTimeout()) < 0 && errno != EINTR) {
            Fail("poll");
        }
        if (!TakeCommands(ending)) {
            return false;
        }
        if (m_Phase == TlsHandshake) {
            int rc = SSL_accept(m_Ssl);
            if (rc != 1) {
                int error = SSL_get_error(m_Ssl, rc);
                return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
            }
            // The round goes on to read instead of returning, as the client's first data may
            // already be waiting.
            m_Phase = AwaitConnect;
            Update([&] { m_Summary.TlsEstablished = true; });
        }
        if (!ReadAvailable()) {
            return false;
        }
        if (!Process(ending)) {
            return false;
        }
        QueueDueAcks();
        return Flush();
    }

    // The wait is cut to whole milliseconds, so 2.7 ms left gives 2 and the last fraction is spent
    // in zero-timeout rounds. An overdue ack must give 0, because poll takes a negative timeout as
    // no limit.
    int PollTimeout()
    {
        if (m_LateAcks.empty()) {
            return -1;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(m_LateAcks.front().first -
                                                                          std::chrono::steady_clock::now());
        return int(std::max<int64_t>(0, wait.count()));
    }

    bool TakeCommands(Ending &ending)
    {
        std::deque<Command> commands;
        {
            std::lock_guard<std::mutex> lock(m_CommandMutex);
            Drain(m_WakeFd);
            commands.swap(m_Commands);
        }
        for (Command &command : commands) {
            switch (command.What) {
            case Command::Send:
                m_Out += command.Bytes;
                break;
            case Command::End:
                // A single attempt to send what earlier commands queued; what the socket does not
                // take now is dropped. Commands behind the End are dropped too.
                Flush();
                ending = command.How;
                return false;
            case Command::Stop:
                return false;
            case Command::StopReading:
            case Command::Read:
                m_Reading = command.What == Command::Read;
                break;
            }
        }
        return true;
    }

    // Reads every record that is ready; false when the peer closed or failed.
    bool ReadAvailable()
    {
        if (m_Phase == TlsHandshake || !m_Reading) {
            return true;
        }
        static thread_local char buffer[65536];
        // Reads until OpenSSL has nothing more, because poll sees only the socket and not data
        // already held inside the SSL object.
        for (;;) {
            int rc = SSL_read(m_Ssl, buffer, sizeof(buffer));
            if (rc > 0) {
                m_In.append(buffer, size_t(rc));
                // SSL_read returns data of at most one record and the buffer exceeds the largest
                // record, so each successful read is one record. Its end is stored as an offset in
                // the whole stream, which stays valid when m_In is trimmed.
                m_RecordEnds.push_back(m_Consumed + Pending().size());
                Update([&] {
                    m_Summary.ApplicationBytes += uint64_t(rc);
                    m_Summary.RecordSizes.push_back(size_t(rc));
                });
                continue;
            }
            int error = SSL_get_error(m_Ssl, rc);
            return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        }
    }

    // The index of the record that holds the byte at this stream offset.
    size_t RecordAt(uint64_t offset) const
    {
        return size_t(std::upper_bound(m_RecordEnds.begin(), m_RecordEnds.end(), offset) -
                      m_RecordEnds.begin());
    }

    // What has arrived and is not consumed yet.
    std::string_view Pending() const { return std::string_view(m_In).substr(m_InStart); }

    // Moves the start index and leaves m_In alone, so views from Pending() stay valid until
    // Process erases the prefix.
    void Consume(size_t count)
    {
        m_InStart += count;
        m_Consumed += count;
    }

    bool Process(Ending &ending)
    {
        bool more = ProcessPending(ending);
        // Consumed bytes are dropped once per round, not once per packet.
        m_In.erase(0, m_InStart);
        m_InStart = 0;
        return more;
    }

    // Handles the CONNECT once enough bytes are there, then falls through to the packet loop, so
    // packets that arrived right behind it are handled in the same round. False ends the
    // connection.
    bool ProcessPending(Ending &ending)
    {
        if (m_Phase == AwaitConnect && Pending().size() >= kConnectSize) {
            ConnectPacket packet = ReadConnect(reinterpret_cast<const uint8_t *>(Pending().data()));
            Consume(kConnectSize);
            Update([&] {
                m_Server.m_Connects.push_back(packet);
                m_Summary.ConnectReceived = true;
            });
            HandshakeStep step = m_Server.NextHandshakeStep();
            switch (step.What) {
            case HandshakeStep::Reply:
                m_Out += EstablishedBytes(step.Established);
                m_Phase = Established;
                break;
            case HandshakeStep::Raw:
                m_Out += step.RawBytes;
                m_Phase = Established;
                break;
            case HandshakeStep::Silent:
                m_Phase = Held;
                break;
            case HandshakeStep::Close:
                ending = Ending::Close;
                return false;
            }
        }
        while (m_Phase == Established && Pending().size() >= kHeaderSize) {
            std::string_view pending = Pending();
            const auto *data = reinterpret_cast<const uint8_t *>(pending.data());
            Header header = ReadHeader(data);
            bool known = header.Type == kTypeEvent || header.Type == kTypeAck;
            // Checked before waiting for the whole packet, so a bad header is reported at once.
            // The size minimums also guarantee that the loop advances and that the body length
            // below cannot wrap under zero.
            if (header.Magic != kMagic || !known || header.Version != kVersion || header.Size < kHeaderSize ||
                (header.Type == kTypeAck && header.Size != kAckSize) ||
                (header.Type == kTypeEvent && header.Size < kEventHeaderSize)) {
                Violation("bad packet header from the agent: " + std::to_string(header.Magic) + "/" +
                          std::to_string(header.Type) + " size " + std::to_string(header.Size));
                ending = Ending::Close;
                return false;
            }
            // An incomplete packet stays in m_In, and its header is read again when more bytes
            // arrive.
            if (pending.size() < header.Size) {
                break;
            }
            // Must come before Consume, while m_Consumed is still the offset of the packet's first
            // byte.
            size_t record = RecordAt(m_Consumed);
            uint64_t txid = GetBigEndian(data + 8, 8);
            if (header.Type == kTypeAck) {
                Update([&] {
                    m_Server.m_Acks.push_back(ReceivedAck{txid, m_Index, record});
                    m_Server.m_Packets.push_back(PacketSeen{kTypeAck, txid, m_Index, record});
                });
            } else {
                Frame frame{txid, uint32_t(GetBigEndian(data + 16, 4)), {}, {}, m_Index, record};
                // Without KeepFrames, Body and Packet stay empty, also in the frame that OnFrame
                // and the policy's Select receive.
                if (m_Server.m_KeepFrames) {
                    frame.Body = pending.substr(kEventHeaderSize, header.Size - kEventHeaderSize);
                    frame.Packet = pending.substr(0, header.Size);
                }
                RecordFrame(frame);
            }
            Consume(header.Size);
        }
        return true;
    }

    void RecordFrame(const Frame &frame)
    {
        // Copied under the lock because a test may replace the policy at any time; a new one
        // applies from the next recorded frame.
        AckPolicy policy;
        Update([&] {
            m_Server.m_FrameCount++;
            policy = m_Server.m_Policy;
            // Leaves only the lambda: the frame is counted but not stored, and it is still acked
            // below.
            if (!m_Server.m_KeepFrames) {
                return;
            }
            // The first packet seen with a TxID is the reference for all connections. If TxID 7
            // comes again after a reconnect with the same bytes, it is stored as a second frame
            // without a violation; other bytes add one.
            auto [known, inserted] = m_Server.m_PacketByTxId.emplace(frame.TxId, frame.Packet);
            if (!inserted && known->second != frame.Packet) {
                char text[96];
                std::snprintf(text, sizeof(text), "TxID %llx reused for other bytes",
                              static_cast<unsigned long long>(frame.TxId));
                m_Server.m_Violations.push_back(text);
            }
            m_Server.m_Frames.push_back(frame);
            m_Server.m_Packets.push_back(PacketSeen{kTypeEvent, frame.TxId, m_Index, frame.Record});
        });
        // Called without the server's mutex, so the callback may use accessors such as Frames().
        // The frame is already recorded, so a waiting test can see it before the callback has run.
        if (m_Server.m_OnFrame) {
            m_Server.m_OnFrame(frame);
        }
        switch (policy.Mode) {
        case AckMode::All:
            m_Out += AckBytes(frame.TxId);
            break;
        case AckMode::None:
            break;
        case AckMode::Some:
            if (policy.Select && policy.Select(frame)) {
                m_Out += AckBytes(frame.TxId);
            }
            break;
        case AckMode::Late:
            m_LateAcks.emplace_back(std::chrono::steady_clock::now() + policy.Delay, frame.TxId);
            break;
        case AckMode::Twice:
            m_Out += AckBytes(frame.TxId);
            m_Out += AckBytes(frame.TxId);
            break;
        case AckMode::Unknown:
            // Sets the top bit, turning TxID 5 into 0x8000000000000005. This differs from the
            // event's own TxID only if the agent leaves that bit clear.
            m_Out += AckBytes(frame.TxId | 0x8000000000000000ull);
            break;
        }
    }

    // Stops at the first entry that is not due. Entries are in arrival order, so an ack with a
    // shorter delay waits behind an earlier, longer one.
    void QueueDueAcks()
    {
        auto now = std::chrono::steady_clock::now();
        while (!m_LateAcks.empty() && m_LateAcks.front().first <= now) {
            m_Out += AckBytes(m_LateAcks.front().second);
            m_LateAcks.pop_front();
        }
    }

    // Writes what is queued; false when the peer is gone.
    bool Flush()
    {
        m_WantWrite = false;
        while (!m_Out.empty() && m_Phase != TlsHandshake) {
            int rc = SSL_write(m_Ssl, m_Out.data(), int(std::min<size_t>(m_Out.size(), 16384)));
            if (rc > 0) {
                m_Out.erase(0, size_t(rc));
                continue;
            }
            int error = SSL_get_error(m_Ssl, rc);
            if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
                m_WantWrite = true;
                return true;
            }
            return false;
        }
        return true;
    }

    void Finish(Ending ending)
    {
        switch (ending) {
        case Ending::CloseNotify:
            if (m_Phase != TlsHandshake) {
                // Called once, so it sends close_notify without waiting for the peer's.
                SSL_shutdown(m_Ssl);
            }
            break;
        case Ending::Close:
            break;
        case Ending::Reset: {
            // Linger on with a zero timeout makes close discard unsent data and send a reset, so
            // it must be set before the close below.
            linger abortive{1, 0};
            setsockopt(m_Fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
            break;
        }
        }
        SSL_free(m_Ssl);
        // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
        close(m_Fd);
        {
            // Released before Update takes the server's mutex; nesting them would reverse Inject's
            // lock order and could deadlock. Setting m_Finished first also means that a test which
            // sees Ended gets false from Post.
            std::lock_guard<std::mutex> lock(m_CommandMutex);
            m_Finished = true;
        }
        Update([&] { m_Summary.Ended = true; });
    }

    void Violation(const std::string &text)
    {
        Update([&] { m_Server.m_Violations.push_back(text); });
    }

    // The change runs under the server's mutex, which is not recursive, so it must not call
    // Changed or a locking accessor. Changed comes after the release for the same reason.
    template <class Change> void Update(Change change)
    {
        {
            std::lock_guard<std::mutex> lock(m_Server.m_Mutex);
            change();
        }
        m_Server.Changed();
    }

    Server &m_Server;
    int m_Fd;
    int m_Index;
    int m_WakeFd;
    SSL *m_Ssl = nullptr;
    Phase m_Phase = TlsHandshake;
    std::string m_In;
    // Consumed prefix of m_In, back to 0 after each round; m_Consumed keeps growing for the whole
    // connection.
    size_t m_InStart = 0;
    std::string m_Out;
    bool m_WantWrite = false;
    bool m_Reading = true;
    uint64_t m_Consumed = 0;
    std::vector<uint64_t> m_RecordEnds;
    std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> m_LateAcks;
    ConnectionSummary m_Summary; // under the server's mutex
    std::mutex m_CommandMutex;
    std::deque<Command> m_Commands;
    bool m_Finished = false;
    std::thread m_Thread;
};

Server::Server() : Server(Options{}) {}

Server::Server(const Options &options) : m_KeepFrames(options.KeepFrames), m_OnFrame(options.OnFrame)
{
    // With just one of the two files named, it is ignored and fresh certificates are made.
    if (options.CertificateFile.empty() || options.KeyFile.empty()) {
        m_Certificates = std::make_unique<TestCertificates>(options.ChainLength, options.CommonName);
    } else if (!(m_Certificates = TestCertificates::Load(options.CertificateFile, options.KeyFile))) {
        std::fprintf(stderr, "test cloud: cannot load the certificate %s with the key %s\n",
                     options.CertificateFile.c_str(), options.KeyFile.c_str());
        std::abort();
    }
    // Writes to a peer that is gone must fail, not end the test process; the agent blocks the
    // signal for the same reason.
    signal(SIGPIPE, SIG_IGN);
    m_Context = SSL_CTX_new(TLS_server_method());
    // Equal minimum and maximum versions make the handshake fail for a client that does not offer
    // TLS 1.2.
    if (m_Context == nullptr || SSL_CTX_set_min_proto_version(m_Context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(m_Context, TLS1_2_VERSION) != 1 || !m_Certificates->UseIn(m_Context)) {
        Fail("server context");
    }
    // Partial writes let Flush erase what has gone out. A moving buffer must be accepted because
    // appending to m_Out may reallocate it between a failed write and its retry.
    SSL_CTX_set_mode(m_Context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    m_ListenFd = ListenOn(options.Address, options.Port);
    if (m_ListenFd < 0) {
        Fail("listen");
    }
    m_Port = BoundPort(m_ListenFd);
    m_StopFd = eventfd(0, EFD_CLOEXEC);
    if (m_StopFd < 0) {
        Fail("eventfd");
    }
    // Started last, as the accept loop and its connections use the context and both descriptors.
    m_AcceptThread = new std::thread([this] { AcceptLoop(); });
}

Server::~Server()
{
    Wake(m_StopFd);
    // Accepting ends first, so no connection can be added after the swap below.
    m_AcceptThread->join();
    delete m_AcceptThread;
    // Connections join their threads; the vector is not touched by them.
    std::vector<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        connections.swap(m_Connections);
    }
    // Done without the mutex, because the threads being joined may need it to record their last
    // changes. The context outlives them, since a thread just started still calls SSL_new on it.
    connections.clear();
    close(m_ListenFd);
    close(m_StopFd);
    SSL_CTX_free(m_Context);
}

void Server::AcceptLoop()
{
    for (int fd; (fd = AcceptUnlessStopped(m_ListenFd, m_StopFd)) != kStopped;) {
        // Any negative result other than kStopped yields no socket, and the loop tries again.
        if (fd < 0) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // Connections stay in the vector until the server is destroyed, so the index remains
            // the position in Connections(). The new thread's first Update waits for this lock, so
            // nothing is recorded for a connection that is not yet listed.
            int index = int(m_Connections.size());
            m_Connections.push_back(std::make_unique<Connection>(*this, fd, index));
        }
        Changed();
    }
}

void Server::Changed()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Generation++;
    }
    m_ChangedCondition.notify_all();
}

// A step is used up by a received CONNECT, not by an accept, so a connection that fails in TLS
// takes none. With Silent and Reply scripted, the first CONNECT is held, the second answered and
// the third gets the default.
HandshakeStep Server::NextHandshakeStep()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_NextStep < m_Steps.size()) {
        return m_Steps[m_NextStep++];
    }
    return HandshakeStep{};
}

void Server::ScriptHandshakes(std::vector<HandshakeStep> steps)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Steps = std::move(steps);
    // Steps left over from an earlier script are discarded.
    m_NextStep = 0;
}

void Server::SetAckPolicy(AckPolicy policy)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Policy = std::move(policy);
}

std::vector<ConnectPacket> Server::Connects()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Connects;
}

std::vector<Frame> Server::Frames()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Frames;
}

uint64_t Server::FrameCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_FrameCount;
}

std::vector<ReceivedAck> Server::Acks()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Acks;
}

std::vector<PacketSeen> Server::Packets()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Packets;
}

std::vector<std::string> Server::Violations()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Violations;
}

std::vector<ConnectionSummary> Server::Connections()
{
    // Summary() takes the mutex itself, so the pointers are collected first and used after the
    // release. The summaries are read one by one and do not form a single snapshot.
    std::vector<Connection *> connections;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto &connection : m_Connections) {
            connections.push_back(connection.get());
        }
    }
    std::vector<ConnectionSummary> summaries;
    for (Connection *connection : connections) {
        summaries.push_back(connection->Summary());
    }
    return summaries;
}

size_t Server::ConnectionCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Connections.size();
}

size_t Server::EstablishedCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Counts received CONNECTs, which are stored before their step is chosen, so Silent and Close
    // steps count too.
    return m_Connects.size();
}

bool Server::WaitUntil(const std::function<bool()> &predicate, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_Mutex);
    for (;;) {
        // Noted before the predicate runs, so a change made meanwhile leads to another check
        // instead of a missed wake-up. The predicate runs unlocked because accessors take the
        // mutex, and a zero timeout still evaluates it. State outside the server is checked again
        // only on a change here or at the deadline.
        uint64_t generation = m_Generation;
        lock.unlock();
        if (predicate()) {
            return true;
        }
        lock.lock();
        while (generation == m_Generation) {
            if (m_ChangedCondition.wait_until(lock, deadline) == std::cv_status::timeout) {
                lock.unlock();
                return predicate();
            }
        }
    }
}

bool Server::WaitForFrames(size_t count, std::chrono::milliseconds timeout)
{
    // Counts stored frames, which do not grow with KeepFrames off; FrameCount() works in both
    // modes.
    return WaitUntil([&] { return Frames().size() >= count; }, timeout);
}

bool Server::WaitForConnections(size_t count, std::chrono::milliseconds timeout)
{
    return WaitUntil([&] { return ConnectionCount() >= count; }, timeout);
}

// Addresses the last accepted connection; if that one has ended the result is false, even when an
// older one is still live.
bool Server::Inject(const std::string &bytes)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return !m_Connections.empty() &&
           m_Connections.back()->Post({Connection::Command::Send, bytes, Ending::Close});
}

bool Server::InjectEvent(uint64_t txid, uint32_t eventId, const std::string &body)
{
    return Inject(EventBytes(txid, eventId, body));
}

bool Server::SendAck(uint64_t txid)
{
    return Inject(AckBytes(txid));
}

bool Server::SetReading(bool reading)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return !m_Connections.empty() &&
           m_Connections.back()->Post(
               {reading ? Connection::Command::Read : Connection::Command::StopReading, {}, Ending::Close});
}

bool Server::End(Ending how)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return !m_Connections.empty() && m_Connections.back()->Post({Connection::Command::End, {}, how});
}

} // namespace TestCloud
