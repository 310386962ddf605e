// The TLS socket against the test cloud on a private loopback: the handshake and the check of
// the server's leaf, direct and proxied paths (a scripted proxy and Debian's tinyproxy), record
// sizes on the wire, and how each way the cloud can end a connection is reported.
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "CloudWire.h"
#include "ConnectProxy.h"
#include "DynamicLibraries.h"
#include "ICertificateCheck.h"
#include "PrivateInstallRoot.h"
#include "PrivateNetwork.h"
#include "Rtl.h"
#include "SSLSocket.h"
#include "SimpleStore.h"
#include "SocketChecks.h"
#include "SocketHelper.h"
#include "TestCloudServer.h"
#include "TestComponentManager.h"
#include "Tinyproxy.h"
#include "TraceLogCapture.h"

namespace {

using namespace std::chrono_literals;
using TestCloud::ConnectProxy;
using TestCloud::ProxyReply;

// Gives up one reference instead of deleting. SSLSocket's destructor is protected, so the default
// deleter of unique_ptr would not compile for it.
struct ReleaseObject {
    void operator()(IObject *object) const { object->Release(); }
};
template <class T> using Held = std::unique_ptr<T, ReleaseObject>;

// Plays the cloud link's certificate check: it returns the verdict a test has set and keeps the
// last certificate it was given. The mutex covers only the call itself, so a test sets Verdict
// before it connects and reads the results after Connect has returned.
class RecordingCheck : public Implements<ICertificateCheck> {
public:
    STATUS CheckCertificate(const CountedBuffer *certificate, uint32_t chainLength) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Copied, because the buffer belongs to the caller and the tests compare the bytes after
        // the call is over.
        Der.assign(certificate->Data, certificate->Data + certificate->Length);
        ChainLength = chainLength;
        Calls++;
        return Verdict;
    }
    std::mutex m_Mutex;
    STATUS Verdict = STATUS_SUCCESS;
    std::vector<uint8_t> Der;
    uint32_t ChainLength = 0;
    int Calls = 0;
};

// Builds a counted UTF-16 name from ASCII text by widening each char. The string points into
// m_Text, so it is valid only while this object lives; a temporary in a call's argument lasts
// until that call returns.
class HostText {
public:
    explicit HostText(const std::string &text) : m_Text(text.begin(), text.end())
    {
        // Lengths count bytes, not characters: "v4.cloud.test" has 13 characters and gets 26.
        m_String = {USHORT(m_Text.size() * 2), USHORT(m_Text.size() * 2), m_Text.data()};
    }
    PCUNICODE_STRING Get() const { return &m_String; }

private:
    std::u16string m_Text;
    UNICODE_STRING m_String;
};

void SetSetting(const std::u16string &name, const void *data, uint32_t length)
{
    // The const_cast only satisfies the type of the buffer field.
    UNICODE_STRING key{USHORT(name.size() * 2), USHORT(name.size() * 2), const_cast<char16_t *>(name.data())};
    ASSERT_EQ(SetSimpleStoreValue(&key, data, length), STATUS_SUCCESS);
}

// Host and port are both stored as text without a terminator, so port 18888 takes five bytes. An
// empty host is stored as a value of length zero, which differs from having no value.
void SetProxy(uint16_t port, const std::string &host = "127.0.0.1")
{
    std::string portText = std::to_string(port);
    SetSetting(u"APH", host.data(), uint32_t(host.size()));
    SetSetting(u"APP", portText.data(), uint32_t(portText.size()));
}

// Stored as the four raw bytes of the number, unlike the port above. With 1 the socket goes direct
// even when a proxy is set.
void DisableProxy(uint32_t value)
{
    SetSetting(u"DP", &value, sizeof(value));
}

class SSLSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The install root is entered only if the private network was; unless both succeed, SetUp
        // skips every test, so none runs against the host's own network or store.
        s_Isolated = PrivateNetwork::EnterPrivateNetwork() && PrivateMounts::EnterPrivateInstallRoot();
        ASSERT_EQ(DlopenLibSSL(), STATUS_SUCCESS);
    }
    static void TearDownTestSuite() { CloseDynamicLibraries(); }

    void SetUp() override
    {
        if (!s_Isolated) {
            GTEST_SKIP() << "needs root for private network and mount namespaces";
        }
        // Must come before the store opens, so that no setting of an earlier test decides the path
        // of this one.
        PrivateMounts::ClearPrivateInstallRoot();
        ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
        m_Trace = std::make_unique<TraceLogCapture>(TRACE_DEBUG);
        m_Check = Held<RecordingCheck>(new RecordingCheck());
        m_Manager = Held<TestComponentManager>(new TestComponentManager());
        // The socket finds its check through the component manager. Registering the existing
        // object lets a test set the verdict and read back what arrived.
        m_Manager->Register(CLSID_Communications, TestComponentManager::Existing(m_Check.get()));
    }
    void TearDown() override
    {
        m_Manager.reset();
        m_Trace.reset();
        CloseSimpleStore();
    }

    Held<SSLSocket> NewSocket()
    {
        Held<SSLSocket> socket(new SSLSocket(nullptr));
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_EQ(socket->Initialize(), STATUS_SUCCESS);
        return socket;
    }
    // Connects to the cloud by name and runs the cloud link's opening exchange.
    STATUS ConnectTo(SSLSocket *socket, TestCloud::Server &cloud, uint32_t *path,
                     const std::string &host = "v4.cloud.test")
    {
        return socket->Connect(HostText(host).Get(), cloud.Port(), -1, path);
    }
    // Sends the opening packet, which is 72 bytes with its 64 bytes of filler, and returns the
    // reply. Receive2 waits for exactly the reply's size, so nothing that follows it is consumed.
    static std::string OpeningExchange(SSLSocket *socket)
    {
        std::string connect =
            TestCloud::HeaderBytes(TestCloud::kTypeConnect, TestCloud::kConnectSize) + std::string(64, 'i');
        EXPECT_EQ(socket->Send(connect.data(), uint32_t(connect.size()), -1, nullptr), STATUS_SUCCESS);
        std::string reply(TestCloud::kEstablishedSize, '\0');
        EXPECT_EQ(socket->Receive2(reply.data(), uint32_t(reply.size()), -1, nullptr), STATUS_SUCCESS);
        return reply;
    }
    // A direct connection to the cloud past its opening exchange.
    Held<SSLSocket> EstablishedSocket(TestCloud::Server &cloud)
    {
        // Set before the connect, so these tests neither depend on a proxy nor log a failed proxy
        // attempt.
        DisableProxy(1);
        Held<SSLSocket> socket = NewSocket();
        EXPECT_EQ(ConnectTo(socket.get(), cloud, nullptr), STATUS_SUCCESS);
        OpeningExchange(socket.get());
        return socket;
    }
    size_t Logged(const std::string &message) { return m_Trace->Count(message); }
    // A fresh trace file; the old capture closes its log before the new one opens.
    void RestartTrace()
    {
        m_Trace.reset();
        m_Trace = std::make_unique<TraceLogCapture>(TRACE_DEBUG);
    }

    static bool s_Isolated;
    std::unique_ptr<TraceLogCapture> m_Trace;
    Held<RecordingCheck> m_Check;
    Held<TestComponentManager> m_Manager;
};
bool SSLSocketTest::s_Isolated = false;

TEST_F(SSLSocketTest, HandsTheServersLeafAndChainLengthToTheCheck)
{
    DisableProxy(1);
    // A chain of 1 is the leaf alone, and 2 adds one more certificate. The check must get the
    // leaf's bytes in both cases, with only the length changing.
    for (int chainLength : {1, 2}) {
        TestCloud::Server cloud(TestCloud::Server::Options{.ChainLength = chainLength});
        Held<SSLSocket> socket = NewSocket();
        uint32_t path = 0;
        ASSERT_EQ(ConnectTo(socket.get(), cloud, &path), STATUS_SUCCESS) << m_Trace->Text();
        EXPECT_EQ(path, SOCKET_PATH_DIRECT);
        EXPECT_EQ(m_Check->Der, cloud.Certificates().LeafDer());
        EXPECT_EQ(m_Check->ChainLength, uint32_t(chainLength));
        EXPECT_TRUE(socket->IsConnected());
        EXPECT_EQ(OpeningExchange(socket.get()).substr(0, 2), "\x8F\x02");
        // A second Connect on a live socket is refused instead of replacing the connection.
        EXPECT_EQ(socket->Connect(HostText("v4.cloud.test").Get(), cloud.Port(), -1, &path),
                  STATUS_CONNECTION_IN_USE);
    }
    // 0xC0000225 is the not-found status. DP has been set here, so its lookup must not report
    // that.
    EXPECT_EQ(Logged("Could not retrieve DisableProxy value: STATUS=0xC0000225"), 0u);
}

TEST_F(SSLSocketTest, ARefusedCertificateSendsNoApplicationByte)
{
    DisableProxy(1);
    TestCloud::Server cloud;
    // An unusual code, so that seeing it again from Connect shows the check's own status is passed
    // on unchanged.
    m_Check->Verdict = MakeStatus(0xE0020015);
    {
        // The inner scope releases the socket before the wait below, so its end of the connection
        // is closed by then at the latest.
        Held<SSLSocket> socket = NewSocket();
        EXPECT_EQ(ConnectTo(socket.get(), cloud, nullptr), MakeStatus(0xE0020015));
        EXPECT_FALSE(socket->IsConnected());
    }
    // The server notices the end in its own time; its summary is final only once Ended is set.
    ASSERT_TRUE(
        cloud.WaitUntil([&] { return cloud.Connections().size() == 1 && cloud.Connections()[0].Ended; }));
    TestCloud::ConnectionSummary seen = cloud.Connections()[0];
    // The certificate is checked after the TLS handshake, so the server does see an established
    // session. The refusal shows in the zero application bytes.
    EXPECT_TRUE(seen.TlsEstablished);
    EXPECT_EQ(seen.ApplicationBytes, 0u);
    EXPECT_EQ(Logged("Could not validate certificate: STATUS=0xE0020015"), 1u);
    EXPECT_EQ(Logged("ValidateCertificate failed STATUS=0xE0020015"), 1u);
}

TEST_F(SSLSocketTest, AWriteGoesOutAsFullRecords)
{
    TestCloud::Server cloud;
    Held<SSLSocket> socket = EstablishedSocket(cloud);
    // The event carries 20 bytes besides its payload, so 39980 filler bytes make 40000 in all.
    std::string event = TestCloud::EventBytes(0x100, 7, std::string(40000 - 20, 'e'));
    ASSERT_EQ(socket->Send(event.data(), uint32_t(event.size()), -1, nullptr), STATUS_SUCCESS);
    ASSERT_TRUE(cloud.WaitForFrames(1));
    // The 72 is the opening packet. The event follows as 16384 + 16384 + 7232 = 40000, so only its
    // last record is short.
    EXPECT_EQ(cloud.Connections()[0].RecordSizes, (std::vector<size_t>{72, 16384, 16384, 7232}));
    EXPECT_EQ(cloud.Frames()[0].Packet, event);
}

TEST_F(SSLSocketTest, ProxyRepliesDecideThePath)
{
    struct Case {
        const char *name;
        ProxyReply reply;
        STATUS proxyStatus; // of the proxy attempt; a failure falls back to the direct path
        // Null in the rows where the proxy works and no failure is to be logged.
        const char *message;
    };
    auto reply = [](std::string bytes) {
        ProxyReply r;
        r.Bytes = std::move(bytes);
        return r;
    };
    ProxyReply split = ProxyReply::Established();
    // The reply arrives in parts, so the socket has to put it together across several reads.
    split.Pieces = {10, 4, 100};
    // The 407 row has no blank line, yet its status must still be reported. The long row is 17 +
    // 2100 = 2117 bytes without a blank line, so its 200 does not help. The SSH row does end in a
    // blank line and so fails for its first line, not its length.
    for (const Case &row :
         {Case{"established", ProxyReply::Established(), STATUS_SUCCESS, nullptr},
          Case{"established in pieces", split, STATUS_SUCCESS, nullptr},
          Case{"407 before the blank line", reply("HTTP/1.1 407 Proxy Authentication Required\r\n"),
               STATUS_QV_PROXY_REFUSED, "The proxy server returned a non-success status: 407"},
          Case{"too long", reply(std::string("HTTP/1.0 200 OK\r\n") + std::string(2100, 'x')),
               STATUS_QV_PROXY_MALFORMED_RESPONSE, "Malformed response from proxy (too long)"},
          Case{"not HTTP", reply("SSH-2.0-OpenSSH_9.2\r\n\r\n"), STATUS_QV_PROXY_MALFORMED_RESPONSE,
               "Malformed response from proxy"},
          Case{"closes", reply(""), STATUS_UNSUCCESSFUL, "proxy disconnected"}}) {
        SCOPED_TRACE(row.name);
        TestCloud::Server cloud;
        ConnectProxy proxy;
        proxy.Script({row.reply});
        SetProxy(proxy.Port());
        // Starts a new log for each row, so the counts below cannot include messages of an earlier
        // row.
        RestartTrace();
        Held<SSLSocket> socket = NewSocket();
        uint32_t path = 0;
        // Connect succeeds in every row, because a failed proxy attempt is followed by a direct
        // one; only the path and the log tell them apart.
        ASSERT_EQ(ConnectTo(socket.get(), cloud, &path, "dual.cloud.test"), STATUS_SUCCESS)
            << m_Trace->Text();
        EXPECT_EQ(path, QV_SUCCESS(row.proxyStatus) ? SOCKET_PATH_PROXY : SOCKET_PATH_DIRECT);
        EXPECT_EQ(OpeningExchange(socket.get()).size(), TestCloud::kEstablishedSize);
        ASSERT_EQ(proxy.Requests().size(), 1u);
        // The host goes to the proxy as the name given, not as an address, which leaves the lookup
        // to the proxy.
        EXPECT_EQ(proxy.Requests()[0], "CONNECT dual.cloud.test:" + std::to_string(cloud.Port()) +
                                           " HTTP/1.0\r\nUser-Agent: Veldmark Tavrin Sensor\r\n\r\n");
        if (row.message != nullptr) {
            char status[16];
            // The cast to unsigned gives the eight hex digits used in the log, such as 0xC0000001
            // for STATUS_UNSUCCESSFUL.
            std::snprintf(status, sizeof(status), "0x%08X", unsigned(row.proxyStatus));
            EXPECT_EQ(Logged(row.message), 1u) << m_Trace->Text();
            EXPECT_EQ(Logged("Unable to connect via Proxy \"127.0.0.1:" + std::to_string(proxy.Port()) +
                             "\": STATUS=" + status),
                      1u)
                << m_Trace->Text();
        }
    }
}

TEST_F(SSLSocketTest, ProxySettingsThatLeadStraightToTheDirectPath)
{
    struct Case {
        const char *name;
        // A function rather than fixed values, since the ports are known only after the row's own
        // proxy has been created.
        std::function<void(uint16_t proxyPort, uint16_t unusedPort)> settings;
        size_t proxyConnections;
        std::string message;
    };
    for (const Case &row : {
             // In this row the proxy is both configured and listening, so zero connections to it
             // show that DP takes precedence.
             Case{"disabled", [](uint16_t port, uint16_t) { SetProxy(port), DisableProxy(1); }, 0, ""},
             Case{"no host", [](uint16_t, uint16_t) {}, 0,
                  "Unable to get application proxy host from simple store: STATUS=0xC0000225"},
             Case{"empty host", [](uint16_t port, uint16_t) { SetProxy(port, ""); }, 0,
                  "proxy host is empty"},
             Case{"unreachable", [](uint16_t, uint16_t unused) { SetProxy(unused); }, 0,
                  "Could not connect to proxy: STATUS=0xC0000001"},
         }) {
        SCOPED_TRACE(row.name);
        // SetUp empties the store only once per test. Each row needs this too, or the "no host"
        // row would find the host set by the row before it.
        PrivateMounts::ClearPrivateInstallRoot();
        CloseSimpleStore();
        ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
        TestCloud::Server cloud;
        ConnectProxy proxy;
        uint16_t unused;
        {
            // Takes a port and gives it up again, so nothing listens there. The row's proxy is
            // already running, so the two ports differ.
            ConnectProxy gone;
            unused = gone.Port();
        }
        row.settings(proxy.Port(), unused);
        RestartTrace();
        Held<SSLSocket> socket = NewSocket();
        uint32_t path = 0;
        ASSERT_EQ(ConnectTo(socket.get(), cloud, &path), STATUS_SUCCESS) << m_Trace->Text();
        EXPECT_EQ(path, SOCKET_PATH_DIRECT);
        // Holds for the unreachable row too, as its settings name the abandoned port and not this
        // proxy's.
        EXPECT_EQ(proxy.ConnectionCount(), row.proxyConnections);
        if (!row.message.empty()) {
            EXPECT_EQ(Logged(row.message), 1u) << m_Trace->Text();
        }
    }
}

TEST_F(SSLSocketTest, ARealProxyTunnelsTheConnection)
{
    // A fixed port is fine here, because the private network has no other services that could hold
    // it.
    TestCloud::Tinyproxy tinyproxy(18888);
    if (!tinyproxy.Running()) {
        GTEST_SKIP() << "tinyproxy is not installed";
    }
    TestCloud::Server cloud;
    SetProxy(tinyproxy.Port());
    Held<SSLSocket> socket = NewSocket();
    uint32_t path = 0;
    // A literal address spares the proxy a name lookup.
    ASSERT_EQ(ConnectTo(socket.get(), cloud, &path, "127.0.0.1"), STATUS_SUCCESS)
        << m_Trace->Text() << tinyproxy.Log();
    EXPECT_EQ(path, SOCKET_PATH_PROXY);
    EXPECT_EQ(OpeningExchange(socket.get()).size(), TestCloud::kEstablishedSize);
    // The proxy's own log confirms that the tunnel went through it, independently of the path the
    // socket reports.
    EXPECT_NE(tinyproxy.Log().find("CONNECT"), std::string::npos) << tinyproxy.Log();
}

TEST_F(SSLSocketTest, EachEndingOfTheCloudIsReported)
{
    DisableProxy(1);
    struct Case {
        TestCloud::Ending how;
        STATUS status;
        std::string message;
    };
    // CloseNotify is the orderly end of TLS and counts as a disconnect. Close ends TCP without
    // that notice, which OpenSSL 3 reports as an unexpected end of file, and Reset surfaces as a
    // failed system call. Both of these are failures, because the data may have been cut short.
    for (const Case &row :
         {Case{TestCloud::Ending::CloseNotify, STATUS_CONNECTION_DISCONNECTED,
               "SSL socket closed before Receive finished"},
          Case{TestCloud::Ending::Close, STATUS_UNSUCCESSFUL,
               "SSL error during Receive \"error:0A000126:SSL routines::unexpected eof while reading\""},
          Case{TestCloud::Ending::Reset, STATUS_UNSUCCESSFUL, "SSL syscall error during Receive"}}) {
        TestCloud::Server cloud;
        RestartTrace();
        Held<SSLSocket> socket = EstablishedSocket(cloud);
        ASSERT_TRUE(cloud.End(row.how));
        char byte;
        // The server sends nothing more, so the one byte asked for never comes and the call can
        // only end with the connection.
        EXPECT_EQ(socket->Receive2(&byte, 1, -1, nullptr), row.status);
        // A reset that arrives while the reader waits is seen by the wait first.
        bool waitSawIt = row.how == TestCloud::Ending::Reset && Logged("Socket close") == 1;
        // The status is the same whichever step meets the reset; only the logged message differs.
        EXPECT_EQ(Logged(row.message), waitSawIt ? 0u : 1u) << m_Trace->Text();
    }
}

TEST_F(SSLSocketTest, ReceiveReadsOneRecordOrSaysNothingYet)
{
    TestCloud::Server cloud;
    Held<SSLSocket> socket = EstablishedSocket(cloud);
    const uint8_t *data = nullptr;
    uint32_t length = 0;
    // Nothing has been sent since the opening exchange, so Receive must return at once instead of
    // waiting.
    EXPECT_EQ(socket->Receive(&data, &length), STATUS_PENDING);
    ASSERT_TRUE(cloud.SendAck(0x1234));
    // The packet may still be on its way when SendAck returns; without this wait the next Receive
    // could answer STATUS_PENDING again.
    EXPECT_EQ(socket->WaitForReadable(0, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(socket->Receive(&data, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), length), TestCloud::AckBytes(0x1234));
    EXPECT_EQ(socket->Connect2("a", "1", -1, nullptr, 0), STATUS_NOT_IMPLEMENTED);
}

TEST_F(SSLSocketTest, DisconnectEndsAReceiveOfAnotherThreadAndClosesTls)
{
    TestCloud::Server cloud;
    Held<SSLSocket> socket = EstablishedSocket(cloud);
    ExpectDisconnectEndsABlockedReceive(socket.get());
    // The socket object is still held at this point, so it is Disconnect, not the destructor, that
    // ends the connection the server sees.
    ASSERT_TRUE(cloud.WaitUntil([&] { return cloud.Connections()[0].Ended; }));
}

TEST_F(SSLSocketTest, TheCallersDescriptorCancelsAWait)
{
    DisableProxy(1);
    TestCloud::Server cloud;
    Held<SSLSocket> socket = NewSocket();
    // The counter starts at 0, so the descriptor is not readable and does not cancel the Connect
    // it is passed to.
    int stop = eventfd(0, EFD_CLOEXEC);
    ASSERT_EQ(socket->Connect(HostText("v4.cloud.test").Get(), cloud.Port(), stop, nullptr), STATUS_SUCCESS);
    uint64_t one = 1;
    // Nobody reads the counter back, so the descriptor stays readable and cancels any later wait
    // that is given it.
    ASSERT_EQ(write(stop, &one, sizeof(one)), ssize_t(sizeof(one)));
    char byte;
    EXPECT_EQ(socket->Receive2(&byte, 1, stop, nullptr), STATUS_CANCELLED);
    // 2000000 units of 100 ns are 0.2 seconds. This call passes -1 for the descriptor, so the
    // raised stop signal does not touch it, and its time-out shows that the cancelled receive left
    // the connection open.
    const Timestamp timeout = -2000000;
    EXPECT_EQ(socket->Receive2(&byte, 1, -1, &timeout), STATUS_IO_TIMEOUT);
    EXPECT_EQ(Logged("SSL IO Timeout before Receive finished"), 1u);
    close(stop);
}

TEST_F(SSLSocketTest, TheHelperMakesATlsSocketWhenAskedForASecureOne)
{
    // The helper gets its socket from the component manager, so the class has to be registered
    // before Create is called.
    m_Manager->Register(CLSID_SSLSocket, InitializingFactory<SSLSocket>);
    Held<SSLSocket> owner = NewSocket();
    ISocket *created = nullptr;
    ASSERT_EQ(SocketHelper::Create(owner.get(), true, &created), STATUS_SUCCESS);
    // Both kinds of socket come back as ISocket; the cast tells the TLS one from the plain one.
    EXPECT_NE(dynamic_cast<SSLSocket *>(created), nullptr);
    // Create hands over a plain pointer with a reference, which no Held releases here.
    created->Release();
}

} // namespace
