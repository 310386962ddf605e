// The stream socket against real peers on a private loopback: address order, containment holes,
// stop signals from the caller and from Disconnect, time-outs, and what each failure reports.
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>

#include "PrivateNetwork.h"
#include "ReleaseColumn.h"
#include "Socket.h"
#include "SocketChecks.h"
#include "SocketTestSupport.h"
#include "TestNetworkPolicy.h"
#include "TraceLogCapture.h"

namespace {

using namespace std::chrono_literals;
using PrivateNetwork::kDualStackName;

// 2,000,000 units of 100 ns, negative because the interval is relative.
constexpr Timestamp k200Milliseconds = -2000000;

// A listener whose accept queue is full, so a further connect stays in progress.
struct FullListener {
    // The filler connects with a blocking call, so it is in place before the constructor returns.
    // Nobody accepts it, so it keeps its place in the queue as long as this object lives.
    FullListener() : listener(AF_INET, 0, 0)
    {
        filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(listener.Port());
        EXPECT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    }
    ~FullListener() { close(filler); }
    Listener listener;
    int filler;
};

// The counter starts at 1 and WaitFor only polls the descriptor, so it stays readable and cancels
// every wait it is given to.
int SignalledEventFd()
{
    int fd = eventfd(1, EFD_CLOEXEC);
    return fd;
}

// With both families listening, the listener that gets the connection shows which was tried first.
// With IPv4 absent, its attempt fails and the same call has to go on to IPv6.
TEST_F(SocketTest, TriesEveryIpv4AddressBeforeIpv6)
{
    struct Case {
        bool ipv4Listening;
        int expectedFamily;
    };
    for (Case row : {Case{true, AF_INET}, Case{false, AF_INET6}}) {
        // Connect2 uses one port for all addresses, so the IPv6 listener picks it and the IPv4
        // listener takes the same number.
        Listener v6(AF_INET6);
        std::unique_ptr<Listener> v4 =
            row.ipv4Listening ? std::make_unique<Listener>(AF_INET, v6.Port()) : nullptr;
        Held<Socket> socket = NewSocket();
        ASSERT_EQ(ConnectTo(socket.get(), kDualStackName, v6.Port()), STATUS_SUCCESS);
        int accepted4 = v4 ? v4->Accept(1000) : -1;
        // The family that should stay unused gets only 50 ms, since that wait is expected to run
        // out.
        int accepted6 = v6.Accept(row.expectedFamily == AF_INET6 ? 1000 : 50);
        EXPECT_EQ(accepted4 >= 0, row.expectedFamily == AF_INET);
        EXPECT_EQ(accepted6 >= 0, row.expectedFamily == AF_INET6);
        EXPECT_TRUE(socket->IsConnected());
        close(accepted4);
        close(accepted6);
    }
}

TEST_F(SocketTest, RefusesALongHostNameBeforeAnyLookup)
{
    Held<Socket> socket = NewSocket();
    EXPECT_EQ(socket->Connect(HostName(std::string(65, 'a')).Get(), 80, -1, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Logged("Host name exceeds HOST_NAME_MAX"), 1u);
    // Connect2 asks for the DNS hole before it resolves, so no hole at all shows that the name was
    // refused before that.
    EXPECT_TRUE(m_Policy->Holes().empty());

    // 64 bytes pass the check and reach the resolver, which knows no such name.
    uint32_t path = 0;
    EXPECT_EQ(socket->Connect(HostName(std::string(60, 'a') + ".bad").Get(), 80, -1, &path),
              STATUS_UNSUCCESSFUL);
    // The path is reported on success only, so the initial 0 must survive.
    EXPECT_EQ(path, 0u);
    // The DNS hole is the only one, as no address was found to bind a local port for, and it is
    // released although the lookup failed.
    ASSERT_EQ(m_Policy->Holes().size(), 1u);
    EXPECT_EQ(m_Policy->Holes()[0].What, TestNetworkPolicy::Hole::Dns);
    EXPECT_EQ(m_Policy->Released(), std::vector<uint64_t>{m_Policy->Holes()[0].Token});
    // The trailing minus sign matches the negative error codes getaddrinfo returns here.
    EXPECT_EQ(LoggedStartingWith("Unable to resolve address, getaddrinfo returned -"), 1u) << m_Trace->Text();
}

// Host-firewall rules block the connection as containment does; the earlier release has none, and
// its policy interface tells only of containment.
TEST_F(SocketTest, OpensTheLocalPortBeforeConnectingOnlyWhenRulesAreInForce)
{
    const struct {
        bool Contained;
        bool HostFirewall;
        bool Hole;
    } cases[] = {
        {false, false, false},
        {true, false, true},
        {false, true, ByRelease(true, false)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "contained " << c.Contained << ", host firewall " << c.HostFirewall);
        m_Policy->SetContained(c.Contained);
        m_Policy->SetHostFirewall(c.HostFirewall);
        // The policy object serves all rows and keeps its list, so each row looks only at the
        // holes added after this point.
        const size_t holesBefore = m_Policy->Holes().size();
        Listener listener(AF_INET);
        // Starts as true, so the check below also fails if the callback never ran.
        bool pendingAtAllow = true;
        // Runs while the socket is asking for its rule. A connection already waiting in the
        // listener at that moment would mean connect had been called too early.
        m_Policy->OnAllowLocalPort([&](uint16_t) {
            int early = listener.Accept(0);
            pendingAtAllow = early >= 0;
            close(early);
        });
        Held<Socket> socket = NewSocket();
        uint32_t path = 0;
        ASSERT_EQ(socket->Connect(HostName("127.0.0.1").Get(), listener.Port(), -1, &path), STATUS_SUCCESS);
        EXPECT_EQ(path, SOCKET_PATH_DIRECT);
        int peer = listener.Accept();
        ASSERT_GE(peer, 0);
        std::vector<TestNetworkPolicy::Hole> holes = m_Policy->Holes();
        std::vector<TestNetworkPolicy::Hole> ports;
        for (const auto &hole : std::span(holes).subspan(holesBefore)) {
            // Each connect also opens a DNS hole, which is left out of the count.
            if (hole.What == TestNetworkPolicy::Hole::LocalPort) {
                ports.push_back(hole);
            }
        }
        if (c.Hole) {
            ASSERT_EQ(ports.size(), 1u);
            // The port the peer sees must be the one the rule was opened for, which proves the
            // port was read after bind and kept by connect.
            EXPECT_EQ(ports[0].Port, Listener::PeerPort(peer));
            EXPECT_EQ(ports[0].Family, AF_INET);
            EXPECT_FALSE(pendingAtAllow) << "the hole must be open before the SYN";
            // The DNS rule was released during the connect, so Disconnect must add exactly one
            // release, that of the local port.
            size_t releasedBefore = m_Policy->Released().size();
            socket->Disconnect();
            std::vector<uint64_t> released = m_Policy->Released();
            ASSERT_EQ(released.size(), releasedBefore + 1);
            EXPECT_EQ(released.back(), ports[0].Token);
        } else {
            EXPECT_TRUE(ports.empty());
        }
        close(peer);
    }
}

TEST_F(SocketTest, ProceedsWhenThePolicyRefusesItsHoles)
{
    // Without containment the local port would not be asked for, and the second message could not
    // appear.
    m_Policy->SetContained(true);
    m_Policy->FailAllows(STATUS_ACCESS_DENIED);
    Listener listener(AF_INET);
    Held<Socket> socket = NewSocket();
    EXPECT_EQ(ConnectTo(socket.get(), "127.0.0.1", listener.Port()), STATUS_SUCCESS);
    EXPECT_EQ(Logged("Failed to allow DNS; proceeding anyway: STATUS=0xC0000022"), 1u);
    EXPECT_EQ(Logged("Failed to allow local port; proceeding: STATUS=0xC0000022"), 1u);
    // A refused request leaves the token at 0, so neither the lookup nor the connect has anything
    // to give back.
    EXPECT_TRUE(m_Policy->Released().empty());
}

TEST_F(SocketTest, TheCallersDescriptorCancelsAPendingOperation)
{
    Listener listener(AF_INET);
    FullListener full;
    int stop = SignalledEventFd();
    {
        Held<Socket> socket = NewSocket();
        // The full queue keeps this connect in progress, so it reaches the wait, where the
        // signalled descriptor ends it.
        EXPECT_EQ(ConnectTo(socket.get(), "127.0.0.1", full.listener.Port(), stop), STATUS_CANCELLED);
    }
    Held<Socket> socket = NewSocket();
    ASSERT_EQ(ConnectTo(socket.get(), "127.0.0.1", listener.Port()), STATUS_SUCCESS);
    int peer = listener.Accept();
    char byte;
    // Nothing was sent, so the read would block and Receive2 has to enter its wait.
    EXPECT_EQ(socket->Receive2(&byte, 1, stop, nullptr), STATUS_CANCELLED);
    // With room in the send buffer the single byte would leave at once and the descriptor would
    // never be looked at.
    FillSendPath(socket->Descriptor());
    EXPECT_EQ(socket->Send("x", 1, stop, nullptr), STATUS_CANCELLED);
    close(peer);
    close(stop);
}

TEST_F(SocketTest, TimeOutsEndConnectSendAndReceive)
{
    struct Case {
        uint32_t flags;
        size_t timeoutLines;
    };
    // The quiet flag changes only the logging: both rows must fail after the same wait, with one
    // line of each kind or none.
    for (Case row : {Case{0, 1}, Case{SOCKET_QUIET_TIMEOUTS, 0}}) {
        // Starts a new trace so the counts belong to this row alone.
        RestartTrace();
        FullListener full;
        Held<Socket> pending = NewSocket();
        Timestamp timeout = k200Milliseconds;
        auto start = std::chrono::steady_clock::now();
        // Connect2 reports a time-out as a plain failure; only the trace tells it apart.
        EXPECT_EQ(ConnectTo(pending.get(), "127.0.0.1", full.listener.Port(), -1, &timeout, row.flags),
                  STATUS_UNSUCCESSFUL);
        // The 10 ms of slack allow for the different clocks: the socket measures on the raw clock,
        // the test on steady_clock.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
        // Connect2 writes the remaining time back, and a wait that ran out leaves exactly 0.
        EXPECT_EQ(timeout, 0);
        EXPECT_EQ(Logged("IO Timeout before Connect finished"), row.timeoutLines);
        EXPECT_EQ(Logged("Unable to connect to 127.0.0.1:" + std::to_string(full.listener.Port())),
                  row.timeoutLines);
    }
    Listener listener(AF_INET);
    Held<Socket> socket = NewSocket();
    ASSERT_EQ(ConnectTo(socket.get(), "127.0.0.1", listener.Port()), STATUS_SUCCESS);
    int peer = listener.Accept();
    char byte;
    const Timestamp timeout = k200Milliseconds;
    EXPECT_EQ(socket->Receive2(&byte, 1, -1, &timeout), STATUS_IO_TIMEOUT);
    EXPECT_EQ(Logged("IO Timeout before Receive finished"), 1u);
    // Forces Send into its wait, as an empty send buffer would take the byte immediately.
    FillSendPath(socket->Descriptor());
    EXPECT_EQ(socket->Send("x", 1, -1, &timeout), STATUS_IO_TIMEOUT);
    EXPECT_EQ(Logged("IO Timeout before Send finished"), 1u);
    // Send and Receive2 spend a copy, so the same value gave both of them the full 200 ms.
    EXPECT_EQ(timeout, k200Milliseconds);
    close(peer);
}

TEST_F(SocketTest, DisconnectEndsAWaitOfAnotherThread)
{
    // Makes the connect open a local-port hole, which the count of releases below relies on.
    m_Policy->SetContained(true);
    Listener listener(AF_INET);
    Held<Socket> socket = NewSocket();
    ASSERT_EQ(ConnectTo(socket.get(), "127.0.0.1", listener.Port()), STATUS_SUCCESS);
    int peer = listener.Accept();
    ExpectDisconnectEndsABlockedReceive(socket.get());
    EXPECT_EQ(m_Policy->Released().size(), 2u); // DNS and the local port
    char byte;
    // After the shutdown a read returns 0 at once, so this call reports the end of the stream
    // without reaching the stop signal in WaitFor.
    EXPECT_EQ(socket->Receive2(&byte, 1, -1, nullptr), STATUS_CONNECTION_DISCONNECTED);
    close(peer);
}

// Asks for 8 bytes while the peer sends 3, pauses and then completes, ends or resets the stream,
// so the outcome is decided after a partial read.
TEST_F(SocketTest, ReportsWhatThePeerDid)
{
    enum Peer { Pieces, EndsEarly, Resets };
    struct Case {
        Peer peer;
        STATUS status;
        const char *message;
    };
    for (Case row :
         {Case{Pieces, STATUS_SUCCESS, nullptr},
          Case{EndsEarly, STATUS_CONNECTION_DISCONNECTED, "Socket disconnected before Receive finished"},
          Case{Resets, STATUS_UNSUCCESSFUL, "Socket close"}}) {
        Listener listener(AF_INET);
        Held<Socket> socket = NewSocket();
        ASSERT_EQ(ConnectTo(socket.get(), "127.0.0.1", listener.Port()), STATUS_SUCCESS);
        int peer = listener.Accept();
        std::thread writer([&] {
            send(peer, "abc", 3, 0);
            // The pause lets Receive2 take "abc" and block in its wait for the other five bytes
            // before the peer acts.
            std::this_thread::sleep_for(50ms);
            if (row.peer == Pieces) {
                send(peer, "defgh", 5, 0);
            } else if (row.peer == Resets) {
                // Lingering for zero seconds makes close send a reset instead of an orderly end.
                // It reaches the waiting poll as an error with a hang-up, hence the "Socket close"
                // message.
                linger abortive{1, 0};
                setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
                close(peer);
                peer = -1;
            } else {
                // Ends only the sending side, so the reader sees a zero-byte read and no hang-up.
                shutdown(peer, SHUT_WR);
            }
        });
        char buffer[8] = {};
        EXPECT_EQ(socket->Receive2(buffer, sizeof(buffer), -1, nullptr), row.status) << row.peer;
        // Joined before peer is used again, because the thread may have closed it and set it to
        // -1.
        writer.join();
        if (row.message != nullptr) {
            EXPECT_EQ(Logged(row.message), 1u) << m_Trace->Text();
            // Clears the messages, so the next row counts only its own.
            RestartTrace();
        } else {
            // The buffer has no terminator, so the length is given; the two pieces must join
            // without a gap.
            EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
        }
        if (peer >= 0) {
            close(peer);
        }
    }
}

TEST_F(SocketTest, ReceiveReadsWhatIsThereAndWaitsKeepOrSpendTheTimeOut)
{
    Listener listener(AF_INET);
    Held<Socket> socket = NewSocket();
    ASSERT_EQ(ConnectTo(socket.get(), "127.0.0.1", listener.Port()), STATUS_SUCCESS);
    EXPECT_EQ(ConnectTo(socket.get(), "127.0.0.1", listener.Port()),
              STATUS_SUCCESS); // Connect2 does not check
    // Unlike Connect2, Connect looks at the connected flag and refuses.
    EXPECT_EQ(socket->Connect(HostName("127.0.0.1").Get(), listener.Port(), -1, nullptr),
              STATUS_CONNECTION_IN_USE);
    int peer = listener.Accept();
    peer = listener.Accept(); // the second Connect2 replaced the first connection
    const uint8_t *data = nullptr;
    uint32_t length = 99;
    // Nothing has arrived, and Receive answers at once instead of waiting.
    EXPECT_EQ(socket->Receive(&data, &length), STATUS_PENDING);

    Timestamp kept = k200Milliseconds;
    EXPECT_EQ(socket->WaitForReadable(0, &kept), STATUS_TIMEOUT);
    // WaitForReadable spends a copy, so even a wait that ran out leaves the value whole.
    EXPECT_EQ(kept, k200Milliseconds);
    Timestamp spent = k200Milliseconds;
    send(peer, "hello", 5, 0);
    EXPECT_EQ(socket->WaitForReadableRemaining(0, &spent), STATUS_SUCCESS);
    // WaitForReadableRemaining charges the caller's value: some time has passed, moving it towards
    // 0, but the data came before all of it was used.
    EXPECT_GT(spent, k200Milliseconds);
    EXPECT_LT(spent, 0);
    ASSERT_EQ(socket->Receive(&data, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), length), "hello");
    close(peer);
    // The closed peer makes the socket readable, so even a wait without a time-out returns; the
    // data was read before, which leaves only the end of the stream.
    EXPECT_EQ(socket->WaitForReadable(0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(socket->Receive(&data, &length), STATUS_SUCCESS);
    // Receive reports the end of the stream as a success of length 0, where Receive2 would return
    // the disconnected status.
    EXPECT_EQ(length, 0u);
}

} // namespace
