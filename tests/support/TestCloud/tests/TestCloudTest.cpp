// The test cloud checked against a plain OpenSSL client written here, so a fault of the fake
// shows up on its own rather than as a puzzling failure of the agent's tests.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "CloudWire.h"
#include "ConnectProxy.h"
#include "EventBody.h"
#include "Loopback.h"
#include "TestCloudServer.h"

namespace TestCloud {
namespace {

using namespace std::chrono_literals;

// A blocking client that owns its context, session and socket. It sets no verification mode, so
// OpenSSL's client default lets the handshake finish with a certificate no authority vouches for;
// the tests compare the certificate themselves. A failed handshake does not throw: check
// Connected() before relying on the rest.
class PlainClient {
public:
    explicit PlainClient(uint16_t port, int fd = -1)
    {
        m_Context = SSL_CTX_new(TLS_client_method());
        // A descriptor passed in, such as a socket already tunnelled through a proxy, is taken
        // over and closed by the destructor; the port is then ignored.
        m_Fd = fd >= 0 ? fd : ConnectLoopback(port);
        m_Ssl = SSL_new(m_Context);
        SSL_set_fd(m_Ssl, m_Fd);
        m_Connected = SSL_connect(m_Ssl) == 1;
    }
    ~PlainClient()
    {
        // No SSL_shutdown comes first, so the peer gets no close_notify from this client.
        // SSL_set_fd does not hand over ownership of the descriptor, hence the separate close.
        SSL_free(m_Ssl);
        SSL_CTX_free(m_Context);
        close(m_Fd);
    }
    bool Connected() const { return m_Connected; }
    bool Write(const std::string &bytes)
    {
        // On a blocking socket SSL_write returns after the whole buffer is written. Each call also
        // starts a new TLS record, which lets a test choose which packets share one.
        return SSL_write(m_Ssl, bytes.data(), int(bytes.size())) == int(bytes.size());
    }
    // Exactly count bytes, or what arrived before the peer ended.
    std::string Read(size_t count)
    {
        std::string out(count, '\0');
        size_t got = 0;
        // One SSL_read yields data from at most one record, so a longer answer takes several
        // turns.
        while (got < count) {
            int rc = SSL_read(m_Ssl, out.data() + got, int(count - got));
            if (rc <= 0) {
                // The error has to be taken right after the failing read, before another OpenSSL
                // call changes the state it is derived from.
                m_LastError = SSL_get_error(m_Ssl, rc);
                break;
            }
            got += size_t(rc);
        }
        out.resize(got);
        return out;
    }
    int LastError() const { return m_LastError; }
    SSL *Ssl() { return m_Ssl; }
    std::string Connect()
    {
        std::string packet = HeaderBytes(kTypeConnect, kConnectSize);
        // The payload counts from 0 to 63, so a field read from the wrong offset shows a wrong
        // value.
        for (int i = 0; i < 64; i++) {
            packet.push_back(char(i));
        }
        Write(packet);
        return Read(kEstablishedSize);
    }

private:
    SSL_CTX *m_Context;
    SSL *m_Ssl;
    int m_Fd;
    bool m_Connected;
    int m_LastError = 0;
};

TEST(TestCloud, SpeaksTls12WithThePinnedLeaf)
{
    Server cloud(Server::Options{.ChainLength = 2});
    PlainClient client(cloud.Port());
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(SSL_version(client.Ssl()), TLS1_2_VERSION);
    // On the client side this chain includes the leaf, so 2 means the leaf and one more
    // certificate. The chain is borrowed from the session, while the leaf fetched below carries
    // its own reference and must be freed.
    EXPECT_EQ(sk_X509_num(SSL_get_peer_cert_chain(client.Ssl())), 2);
    X509 *leaf = SSL_get1_peer_certificate(client.Ssl());
    unsigned char *der = nullptr;
    // With a null pointer passed in, i2d_X509 allocates the DER buffer, which OPENSSL_free must
    // release.
    int length = i2d_X509(leaf, &der);
    std::array<uint8_t, 32> digest;
    SHA256(der, size_t(length), digest.data());
    OPENSSL_free(der);
    X509_free(leaf);
    Pin pin = cloud.GetPin();
    EXPECT_EQ(pin.DerLength, length);
    EXPECT_EQ(pin.ChainLength, 2);
    EXPECT_EQ(pin.Digest, digest);
}

// The pin of the leaf a client is served.
Pin ServedPin(PlainClient &client)
{
    // Everything here is measured from what arrived over TLS, not asked of the server, so it can
    // be compared with the pin the certificates claim.
    X509 *leaf = SSL_get1_peer_certificate(client.Ssl());
    unsigned char *der = nullptr;
    int length = i2d_X509(leaf, &der);
    Pin pin{uint16_t(length), uint16_t(sk_X509_num(SSL_get_peer_cert_chain(client.Ssl()))), {}};
    SHA256(der, size_t(length), pin.Digest.data());
    OPENSSL_free(der);
    X509_free(leaf);
    return pin;
}

TEST(TestCloud, ServesACertificateAndKeyReadFromFiles)
{
    char directory[] = "/tmp/testcloud-pem-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string dir = directory;
    // Both rounds write the same two file names, so after the loop cloud.pem and cloud.key hold
    // the certificate and key of the two-certificate chain.
    for (int chain : {1, 2}) {
        SCOPED_TRACE(chain);
        TestCertificates made(chain);
        ASSERT_TRUE(made.WritePem(dir + "/cloud.pem", dir + "/cloud.key"));
        Server cloud(Server::Options{.CertificateFile = dir + "/cloud.pem", .KeyFile = dir + "/cloud.key"});
        PlainClient client(cloud.Port());
        ASSERT_TRUE(client.Connected());
        Pin served = ServedPin(client);
        EXPECT_EQ(served.DerLength, made.GetPin().DerLength);
        EXPECT_EQ(served.ChainLength, chain);
        EXPECT_EQ(served.Digest, made.GetPin().Digest);
        EXPECT_EQ(cloud.GetPin().Digest, made.GetPin().Digest);
        // The connection works after the load, which leaves no error behind.
        EXPECT_EQ(client.Connect().size(), kEstablishedSize);
    }
    // A key of another certificate, or a missing file, is refused.
    TestCertificates other;
    ASSERT_TRUE(other.WritePem(dir + "/other.pem", dir + "/other.key"));
    // Both files are readable here and only the pairing is wrong; the next call covers a file that
    // does not exist.
    EXPECT_EQ(TestCertificates::Load(dir + "/cloud.pem", dir + "/other.key"), nullptr);
    EXPECT_EQ(TestCertificates::Load(dir + "/missing.pem", dir + "/cloud.key"), nullptr);
    for (const char *name : {"cloud.pem", "cloud.key", "other.pem", "other.key"}) {
        unlink((dir + "/" + name).c_str());
    }
    rmdir(directory);
}

TEST(TestCloud, RecordsTheConnectAndAnswersWithTheScriptedReply)
{
    Server cloud;
    EstablishedReply changed;
    changed.Kind = 2;
    changed.AgentId.fill(0xAB);
    EstablishedReply badSize;
    badSize.SizeField = 24;
    // Each connection uses up one scripted step, in order: the first gets the changed kind and
    // agent id, the second the size field of 24.
    cloud.ScriptHandshakes({{HandshakeStep::Reply, changed, {}}, {HandshakeStep::Reply, badSize, {}}});

    PlainClient first(cloud.Port());
    std::string reply = first.Connect();
    ASSERT_EQ(reply.size(), kEstablishedSize);
    // The explicit length keeps the zero bytes, which would otherwise end the literal early. The
    // last four bytes are the big-endian size, 0x19 = 25: 8 of header, 1 of kind and 16 of agent
    // id, which puts the id's last byte at index 24.
    EXPECT_EQ(reply.substr(0, 8), std::string("\x8F\x02\x00\x01\x00\x00\x00\x19", 8));
    EXPECT_EQ(uint8_t(reply[8]), 2);
    EXPECT_EQ(uint8_t(reply[24]), 0xAB);
    PlainClient second(cloud.Port());
    EXPECT_EQ(uint8_t(second.Connect()[7]), 24);
    PlainClient third(cloud.Port());
    EXPECT_EQ(uint8_t(third.Connect()[8]), 1); // the script has run out: kind 1

    std::vector<ConnectPacket> connects = cloud.Connects();
    ASSERT_EQ(connects.size(), 3u);
    // The counting payload splits into four ids of 16 bytes, so three of them begin with 0, 16 and
    // 32, and the last byte of the fourth is 63.
    EXPECT_EQ(connects[0].CustomerId[0], 0);
    EXPECT_EQ(connects[0].HardwareId[0], 16);
    EXPECT_EQ(connects[0].AgentId[0], 32);
    EXPECT_EQ(connects[0].BootId[15], 63);
}

TEST(TestCloud, AcksByPolicyAndFlagsATxIdReusedForOtherBytes)
{
    Server cloud;
    PlainClient client(cloud.Port());
    client.Connect();
    ASSERT_TRUE(client.Write(EventBytes(0x100, 7, "a") + EventBytes(0x200, 7, "b")));
    // An ack is 16 bytes, so 32 bytes are the two acks, in the order the events were sent.
    EXPECT_EQ(client.Read(32), AckBytes(0x100) + AckBytes(0x200));

    cloud.SetAckPolicy({AckMode::Twice, {}, {}});
    client.Write(EventBytes(0x300, 7, "c"));
    EXPECT_EQ(client.Read(32), AckBytes(0x300) + AckBytes(0x300));

    cloud.SetAckPolicy({AckMode::Some, [](const Frame &frame) { return frame.Body == "keep"; }, {}});
    client.Write(EventBytes(0x400, 7, "drop") + EventBytes(0x500, 7, "keep"));
    // Had "drop" been acknowledged, its ack for 0x400 would come first in these 16 bytes.
    EXPECT_EQ(client.Read(16), AckBytes(0x500));

    cloud.SetAckPolicy({AckMode::Unknown, {}, {}});
    client.Write(EventBytes(0x600, 7, "d"));
    // The ack names the sent TxID with its top bit set, an id this client never used.
    EXPECT_EQ(client.Read(16), AckBytes(0x8000000000000600ull));

    cloud.SetAckPolicy({AckMode::Late, {}, 300ms});
    // The clock starts before the write, so the measured time cannot come out shorter than the
    // cloud's delay.
    auto sent = std::chrono::steady_clock::now();
    client.Write(EventBytes(0x700, 7, "e"));
    EXPECT_EQ(client.Read(16), AckBytes(0x700));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);

    EXPECT_TRUE(cloud.Violations().empty());
    cloud.SetAckPolicy({AckMode::None, {}, {}});
    // The same TxID with the same bytes is a plain resend and is not flagged; the next write
    // reuses 0x200 with another body and is. The violation text prints the id in hexadecimal.
    client.Write(EventBytes(0x100, 7, "a"));
    client.Write(EventBytes(0x200, 7, "changed"));
    // With acks off there is no answer to wait for, so the frame count is used: seven events were
    // sent before and two now.
    ASSERT_TRUE(cloud.WaitForFrames(9));
    EXPECT_EQ(cloud.Violations(), std::vector<std::string>{"TxID 200 reused for other bytes"});
}

TEST(TestCloud, NotesTheRecordOfEveryPacket)
{
    Server cloud;
    cloud.SetAckPolicy({AckMode::None, {}, {}});
    PlainClient client(cloud.Port());
    client.Connect();
    // Two packets in one write share a record. The ack is 16 bytes and the event 120, a 20-byte
    // header and 100 of body, which gives the 136-byte record expected below.
    client.Write(AckBytes(9) + EventBytes(0x100, 7, std::string(100, 'x')));
    client.Write(EventBytes(0x200, 7, "y"));
    client.Write(EventBytes(0x300, 7, std::string(20000, 'z')));
    // Acks do not count as frames, so three events are awaited while four packets are listed; the
    // CONNECT is not among them.
    ASSERT_TRUE(cloud.WaitForFrames(3));
    std::vector<PacketSeen> packets = cloud.Packets();
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0].Type, kTypeAck);
    EXPECT_EQ(packets[0].Record, packets[1].Record);
    EXPECT_EQ(packets[2].Record, packets[1].Record + 1);
    std::vector<size_t> sizes = cloud.Connections()[0].RecordSizes;
    // CONNECT, then the three writes; the last one is split by TLS into 16384 and the rest.
    EXPECT_EQ(sizes, (std::vector<size_t>{72, 16 + 120, 21, 16384, 20020 - 16384}));
}

TEST(TestCloud, EndsAConnectionEachWay)
{
    struct Case {
        Ending How;
        int ClientError;
    };
    // A close_notify is an orderly end of the TLS stream, a bare TCP close is reported by OpenSSL
    // as a protocol error, and a reset surfaces as a failed system call.
    for (Case row : {Case{Ending::CloseNotify, SSL_ERROR_ZERO_RETURN}, Case{Ending::Close, SSL_ERROR_SSL},
                     Case{Ending::Reset, SSL_ERROR_SYSCALL}}) {
        Server cloud;
        PlainClient client(cloud.Port());
        client.Connect();
        ASSERT_TRUE(cloud.End(row.How));
        EXPECT_EQ(client.Read(1), "");
        EXPECT_EQ(client.LastError(), row.ClientError) << int(row.How);
        // OpenSSL's error queue belongs to the thread, not the connection, so an entry left by
        // this row could change what SSL_get_error reports in the next.
        ERR_clear_error();
    }
}

TEST(TestCloud, StopsReadingAndResumes)
{
    Server cloud;
    PlainClient client(cloud.Port());
    client.Connect();
    ASSERT_TRUE(cloud.SetReading(false));
    // Commands run in order: once this ack arrives, the cloud has stopped reading.
    ASSERT_TRUE(cloud.SendAck(0x11));
    ASSERT_EQ(client.Read(16), AckBytes(0x11));
    // The write succeeds although nobody reads, because the small record fits in the socket
    // buffers. It stays there until reading resumes, when the frame is counted and acknowledged.
    ASSERT_TRUE(client.Write(EventBytes(0x100, 7, "a")));
    EXPECT_FALSE(cloud.WaitUntil([&] { return cloud.FrameCount() != 0; }, 100ms));
    ASSERT_TRUE(cloud.SetReading(true));
    EXPECT_TRUE(cloud.WaitForFrames(1));
    EXPECT_EQ(client.Read(16), AckBytes(0x100));
}

TEST(TestCloud, InjectsEventsWithProtobufBodies)
{
    Server cloud;
    PlainClient client(cloud.Port());
    client.Connect();
    Fields fields;
    fields.AddLengthDelimited(600, "request-1");
    fields.AddVarint(1, 133);
    ASSERT_TRUE(cloud.InjectEvent(0xC10D, 0x30800299, EncodeBody(fields)));
    std::string packet = client.Read(20);
    ASSERT_EQ(packet.size(), 20u);
    Header header = ReadHeader(reinterpret_cast<const uint8_t *>(packet.data()));
    // The header's size covers the whole packet, so the 20 bytes already read are taken off to get
    // the body length.
    std::string body = client.Read(header.Size - 20);
    Fields decoded;
    ASSERT_TRUE(DecodeBody(body, &decoded));
    EXPECT_EQ(BytesField(decoded, 600), "request-1");
    EXPECT_EQ(VarintField(decoded, 1), 133u);
    // The TxID occupies bytes 8 to 15 of the packet, most significant byte first.
    EXPECT_EQ(GetBigEndian(reinterpret_cast<const uint8_t *>(packet.data()) + 8, 8), 0xC10Du);
}

// The field words of the test-cloud program, against wire bytes written out by hand, and read
// back the way the program prints what it receives.
TEST(FieldWords, EncodeToTheirWireBytesAndPrintBack)
{
    // A wire key is the field number shifted left by 3 plus the wire type, so field 1 as a varint
    // is 0x08; 150 follows as 0x96 0x01, that is 22 + 1 * 128. Minus one becomes 64 one-bits and
    // takes ten bytes, and 010 is read as decimal ten, not octal. Text prints back as bytes
    // because both share one wire type. Wires containing zero bytes need an explicit length.
    struct Case {
        const char *Word;
        std::string Wire;
        const char *Printed;
    } cases[] = {
        {"1:varint:150", "\x08\x96\x01", "1:varint:150"},
        {"2:varint:0x10", "\x10\x10", "2:varint:16"},
        {"2:varint:-1", "\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", "2:varint:18446744073709551615"},
        {"2:varint:010", "\x10\x0a", "2:varint:10"},
        {"3:fixed64:0x0102030405060708", "\x19\x08\x07\x06\x05\x04\x03\x02\x01",
         "3:fixed64:72623859790382856"},
        {"4:fixed32:7", std::string("\x25\x07\x00\x00\x00", 5), "4:fixed32:7"},
        {"5:bytes:c0000201", std::string("\x2a\x04\xc0\x00\x02\x01", 6), "5:bytes:c0000201"},
        {"6:bytes:", std::string("\x32\x00", 2), "6:bytes:"},
        {"600:text:abc",
         "\xc2\x25\x03"
         "abc",
         "600:bytes:616263"},
        {"536870911:varint:1", "\xf8\xff\xff\xff\x0f\x01", "536870911:varint:1"},
    };
    for (const Case &c : cases) {
        Fields fields;
        ASSERT_TRUE(AddFieldWord(c.Word, &fields)) << c.Word;
        EXPECT_EQ(HexOf(EncodeBody(fields)), HexOf(c.Wire)) << c.Word;
        Fields decoded;
        // Decoding starts from the handwritten bytes, not the encoder's output, so a mistake
        // shared by both directions cannot cancel out.
        ASSERT_TRUE(DecodeBody(c.Wire, &decoded)) << c.Word;
        EXPECT_EQ(FieldWords(decoded), std::vector<std::string>{c.Printed}) << c.Word;
    }
    // A repeated field is one word per value, in order, as a tag collection travels.
    Fields tags;
    for (const char *word : {"337:fixed64:43", "1:varint:2", "337:fixed64:50"}) {
        ASSERT_TRUE(AddFieldWord(word, &tags));
    }
    Fields decoded;
    ASSERT_TRUE(DecodeBody(EncodeBody(tags), &decoded));
    // The two values of field 337 must stay on either side of field 1; grouping them by number
    // would fail here.
    EXPECT_EQ(FieldWords(decoded),
              (std::vector<std::string>{"337:fixed64:43", "1:varint:2", "337:fixed64:50"}));
}

TEST(FieldWords, MalformedWordsAddNothing)
{
    // Several words sit one past a limit: field number 2^29, varint 2^64, one below the lowest
    // signed 64-bit value, and fixed32 2^32. Others have a missing part, a stray sign, space or
    // letter, an odd count of hex digits, or an unsupported type.
    for (const char *word : {"0:varint:1",
                             "536870912:varint:1",
                             "-1:varint:1",
                             "x:varint:1",
                             "1:varint",
                             "1",
                             "",
                             "1:varint:",
                             "1:varint:+1",
                             "1:varint: 1",
                             "1:varint:1x",
                             "1:varint:18446744073709551616",
                             "1:varint:-9223372036854775809",
                             "1:varint:-",
                             "1:fixed32:4294967296",
                             "1:fixed64:-1",
                             "1:bytes:abc",
                             "1:bytes:zz",
                             "1:float:1",
                             "1:group:"}) {
        Fields fields;
        EXPECT_FALSE(AddFieldWord(word, &fields)) << word;
        EXPECT_EQ(fields.field_count(), 0) << word;
    }
    Fields fields;
    // The lowest signed 64-bit value itself is still accepted, which fixes the limit from the
    // other side.
    EXPECT_TRUE(AddFieldWord("1:varint:-9223372036854775808", &fields));
}

TEST(ConnectProxy, TunnelsAfterItsReplyOrAnswersAsScripted)
{
    Server cloud;
    ConnectProxy proxy;
    ProxyReply refused;
    refused.Bytes = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
    refused.Pieces = {5, 100};
    // Only one reply is scripted, so the first connection is refused and the second gets the
    // proxy's normal tunnel.
    proxy.Script({refused});

    int fd = ConnectLoopback(proxy.Port());
    std::string request = "CONNECT 127.0.0.1:" + std::to_string(cloud.Port()) + " HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
    std::string answer;
    char buffer[256];
    // Reading until the stream ends gathers the reply however it is cut, and relies on the proxy
    // closing the connection after a refusal.
    for (ssize_t got; (got = recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
        answer.append(buffer, size_t(got));
    }
    close(fd);
    EXPECT_EQ(answer, refused.Bytes);

    fd = ConnectLoopback(proxy.Port());
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
    std::string established = "HTTP/1.0 200 Connection established\r\n\r\n";
    // Exactly the reply's length is read, so no byte of the tunnelled stream is swallowed before
    // OpenSSL takes over the socket.
    ASSERT_EQ(recv(fd, buffer, established.size(), MSG_WAITALL), ssize_t(established.size()));
    PlainClient client(0, fd);
    EXPECT_TRUE(client.Connected());
    EXPECT_EQ(client.Connect().size(), kEstablishedSize);
    // The refused request is recorded as well as the tunnelled one, byte for byte.
    EXPECT_EQ(proxy.Requests(), (std::vector<std::string>{request, request}));
}

} // namespace
} // namespace TestCloud
