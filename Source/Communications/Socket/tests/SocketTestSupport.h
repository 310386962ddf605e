// Peers and holders shared by the socket tests: listening sockets on the private loopback and a
// holder that releases a component reference.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ObjectBase.h"
#include "PrivateNetwork.h"
#include "RtlTypes.h"
#include "Socket.h"
#include "TestNetworkPolicy.h"
#include "TraceLogCapture.h"

struct ReleaseObject {
    void operator()(IObject *object) const
    {
        if (object != nullptr) {
            object->Release();
        }
    }
};
template <class T> using Held = std::unique_ptr<T, ReleaseObject>;

// A listening TCP socket on 127.0.0.1 or ::1.
class Listener {
public:
    Listener(int family, uint16_t port = 0, int backlog = 16);
    ~Listener();
    uint16_t Port() const { return m_Port; }
    // Accepts one connection, waiting at most the milliseconds; -1 when none came.
    int Accept(int milliseconds = 5000);
    // The peer port of an accepted descriptor.
    static uint16_t PeerPort(int fd);

private:
    int m_Fd;
    uint16_t m_Port;
};

// A counted UTF-16 view of text that lives as long as this object.
class HostName {
public:
    explicit HostName(const std::string &text);
    PCUNICODE_STRING Get() const { return &m_String; }

private:
    std::u16string m_Text;
    UNICODE_STRING m_String;
};

// Fills the peer's receive buffer and the sender's send buffer of a connected pair, so the next
// send blocks.
void FillSendPath(int fd);

// The sockets' fixture: a private network, a fresh trace log and a stand-in containment policy
// that every socket takes.
class SocketTest : public PrivateNetwork::PrivateNetworkTest {
protected:
    void SetUp() override
    {
        PrivateNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        m_Trace = std::make_unique<TraceLogCapture>(TRACE_DEBUG);
        m_Policy = Held<TestNetworkPolicy>(new TestNetworkPolicy());
        m_Policy->Install();
    }
    void TearDown() override { TestNetworkPolicy::Uninstall(); }

    Held<Socket> NewSocket()
    {
        Held<Socket> socket(new Socket(nullptr));
        EXPECT_EQ(socket->Initialize(), STATUS_SUCCESS);
        return socket;
    }
    STATUS ConnectTo(Socket *socket, const std::string &host, uint16_t port, int extraFd = -1,
                     Timestamp *timeout = nullptr, uint32_t flags = 0)
    {
        return socket->Connect2(host.c_str(), std::to_string(port).c_str(), extraFd, timeout, flags);
    }
    size_t Logged(const std::string &message) { return m_Trace->Count(message); }
    size_t LoggedStartingWith(const std::string &prefix)
    {
        size_t count = 0;
        for (const std::string &message : m_Trace->Messages()) {
            count += message.compare(0, prefix.size(), prefix) == 0;
        }
        return count;
    }
    // A fresh trace file; the old capture closes its log before the new one opens.
    void RestartTrace()
    {
        m_Trace.reset();
        m_Trace = std::make_unique<TraceLogCapture>(TRACE_DEBUG);
    }

    std::unique_ptr<TraceLogCapture> m_Trace;
    Held<TestNetworkPolicy> m_Policy;
};
