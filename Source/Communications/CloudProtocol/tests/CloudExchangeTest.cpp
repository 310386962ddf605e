// The handshake and the packet reader against the test cloud over TLS: every scripted reply,
// every bad later header, and the pins the TLS socket's check applies.
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "CloudExchange.h"
#include "CloudLinkFixture.h"
#include "ReleaseColumn.h"
#include "Rtl.h"
#include "SimpleStore.h"

namespace {

using namespace std::chrono_literals;
using TestCloud::HandshakeStep;

// Negative timestamps are relative waits in units of 100 ns, so 3,000,000 of them make 300 ms.
// This keeps the rows where the cloud never finishes its reply short.
constexpr Timestamp k300Milliseconds = -3000000;

// Each id is filled with its own byte value, so a test can tell from a single byte which id
// arrived in which field.
CloudIds SomeIds()
{
    CloudIds ids;
    std::memset(ids.CustomerId, 0xC1, 16);
    std::memset(ids.HardwareId, 0x44, 16);
    std::memset(ids.AgentId, 0xA1, 16);
    std::memset(ids.BootId, 0xB0, 16);
    return ids;
}

// Reads back what the handshake persisted under "AG". A failed lookup gives an empty vector, which
// the tests read as "nothing was stored"; a successful one gives 16 bytes.
std::vector<uint8_t> StoredAgentId()
{
    UNICODE_STRING key = RtlConstantString(u"AG");
    std::vector<uint8_t> value(16);
    uint32_t length = 16;
    if (QV_FAILED(GetSimpleStoreValue(&key, value.data(), &length))) {
        return {};
    }
    return value;
}

// Builds a scripted answer by setting only the kind and the agent id. The other header fields keep
// the test cloud's defaults, so a caller can spoil exactly one of them and know what caused the
// refusal.
HandshakeStep Reply(uint8_t kind, uint8_t fill = 0)
{
    HandshakeStep step;
    step.Established.Kind = kind;
    step.Established.AgentId.fill(fill);
    return step;
}

using CloudExchange = CloudLinkTest;

// Each refused header differs from an accepted one in a single field, and the logged message tells
// which check caught it. No row sends kind 2, the only kind here that brings a new agent id, so
// the id in memory and the store must stay untouched in all of them, the successful one included.
TEST_F(CloudExchange, HandshakeRepliesAreCheckedInOrder)
{
    struct Case {
        const char *name;
        HandshakeStep step;
        STATUS status;
        std::vector<std::string> messages;
    };
    HandshakeStep badMagic = Reply(1), badVersion = Reply(1), bigSize = Reply(1), smallSize = Reply(1);
    // Magic and type are judged together as one 16-bit value: 0x8E with type 2 is reported as
    // 8e02, and the right magic with type 4 as 8f04, under the same message.
    badMagic.Established.Magic = 0x8E;
    badVersion.Established.Version = 2;
    // The sizes on either side of the only accepted one, 25: 26 is logged as 0000001a and 24 as
    // 00000018.
    bigSize.Established.SizeField = 26;
    smallSize.Established.SizeField = 24;
    HandshakeStep typeFour = Reply(1);
    typeFour.Established.Type = 4;
    HandshakeStep silent{HandshakeStep::Silent, {}, {}};
    HandshakeStep closes{HandshakeStep::Close, {}, {}};
    // The explicit length of 4 matters: the third byte is zero, and a string built from the bare
    // literal would end there after two bytes. Half a header must run into the timeout just as
    // silence does.
    HandshakeStep shortReply{HandshakeStep::Raw, {}, std::string("\x8F\x02\x00\x01", 4)};
    for (const Case &row : {
             Case{"kind 1",
                  Reply(1),
                  STATUS_SUCCESS,
                  {"CLOUDPROTO_ESTABLISHED. AgentId unchanged", "ConnectToCloud successful."}},
             Case{"kind 3", Reply(3), STATUS_UNSUCCESSFUL, {"Invalid type from CLOUDPROTO_ESTABLISHED: 3"}},
             Case{"magic", badMagic, STATUS_UNSUCCESSFUL, {"Bad magic from cloud: 8e02"}},
             Case{"type", typeFour, STATUS_UNSUCCESSFUL, {"Bad magic from cloud: 8f04"}},
             Case{"version", badVersion, STATUS_UNSUCCESSFUL, {"Bad version from cloud: 0002"}},
             Case{"size 26", bigSize, STATUS_UNSUCCESSFUL, {"Bad size from cloud: 0000001a"}},
             Case{"size 24", smallSize, STATUS_UNSUCCESSFUL, {"Bad size from cloud: 00000018"}},
             Case{"silent",
                  silent,
                  STATUS_IO_TIMEOUT,
                  {"SSL IO Timeout before Receive finished", "Error receiving CLOUDPROTO_ESTABLISHED"}},
             Case{"short then silent",
                  shortReply,
                  STATUS_IO_TIMEOUT,
                  {"SSL IO Timeout before Receive finished", "Error receiving CLOUDPROTO_ESTABLISHED"}},
             Case{"closes", closes, STATUS_UNSUCCESSFUL, {"Error receiving CLOUDPROTO_ESTABLISHED"}},
         }) {
        SCOPED_TRACE(row.name);
        // A new cloud for each row keeps its list of received connect packets at one entry, which
        // the check at the end of the loop relies on.
        TestCloud::Server cloud;
        cloud.ScriptHandshakes({row.step});
        Held<SSLSocket> socket = Connect(cloud);
        ASSERT_TRUE(socket);
        // Restarted after the connection is up, so the counts below cover only what the handshake
        // itself logs.
        RestartTrace();
        CloudIds ids = SomeIds();
        EXPECT_EQ(CloudHandshake(socket.get(), &ids, -1, k300Milliseconds), row.status);
        for (const std::string &message : row.messages) {
            EXPECT_EQ(Logged(message), 1u) << m_Trace->Text();
        }
        EXPECT_EQ(ids.AgentId[0], 0xA1);
        // The kind 1 reply carries an agent id of zeros. It must be ignored: neither taken into
        // the ids nor written to the store.
        EXPECT_TRUE(StoredAgentId().empty());
        // The connect packet goes out before the reply is judged, so the cloud has seen it even in
        // the refused rows. The last byte of the hardware id is checked to show that the field
        // arrived to its end.
        ASSERT_EQ(cloud.Connects().size(), 1u);
        EXPECT_EQ(cloud.Connects()[0].AgentId[0], 0xA1);
        EXPECT_EQ(cloud.Connects()[0].HardwareId[15], 0x44);
    }
}

// Two handshakes share one set of ids. The first reply (kind 2) replaces the agent id in memory,
// so the second connect packet has to carry 0xEE instead of 0xA1, and the same 16 bytes must be in
// the store.
TEST_F(CloudExchange, ANewAgentIdIsUsedNextAndStored)
{
    TestCloud::Server cloud;
    // One step is used up per connection, in this order.
    cloud.ScriptHandshakes({Reply(2, 0xEE), Reply(1)});
    CloudIds ids = SomeIds();
    for (int attempt = 0; attempt < 2; attempt++) {
        Held<SSLSocket> socket = Connect(cloud);
        ASSERT_TRUE(socket);
        ASSERT_EQ(CloudHandshake(socket.get(), &ids, -1, CLOUD_TRANSFER_TIMEOUT), STATUS_SUCCESS);
    }
    EXPECT_EQ(std::vector<uint8_t>(ids.AgentId, ids.AgentId + 16), std::vector<uint8_t>(16, 0xEE));
    EXPECT_EQ(StoredAgentId(), std::vector<uint8_t>(16, 0xEE));
    std::vector<TestCloud::ConnectPacket> connects = cloud.Connects();
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[0].AgentId[0], 0xA1);
    EXPECT_EQ(connects[1].AgentId[0], 0xEE);
    // Once, not twice: the second reply is kind 1 and changes nothing.
    EXPECT_EQ(Logged("CLOUDPROTO_ESTABLISHED. AgentId has changed."), 1u);
}

// A new agent id that can't be persisted must not pass as a success: the handshake returns the
// store's own status and never reaches its closing success message.
TEST_F(CloudExchange, AnAgentIdThatCannotBeStoredFailsTheAttempt)
{
    // A full store has no record left for "AG": 28 records, one of them "DP".
    for (int i = 0; i < 27; i++) {
        // The names run from "Ka" through "Kz" to "K{", 27 distinct keys. With the "DP" record
        // that SetUp wrote they make up the 28.
        std::u16string name = u"K" + std::u16string(1, char16_t(u'a' + i));
        // Both lengths are in bytes, so a name of two UTF-16 units gives 4.
        UNICODE_STRING key{USHORT(name.size() * 2), USHORT(name.size() * 2), name.data()};
        ASSERT_EQ(SetSimpleStoreValue(&key, "v", 1), STATUS_SUCCESS);
    }
    TestCloud::Server cloud;
    cloud.ScriptHandshakes({Reply(2, 0xEE)});
    Held<SSLSocket> socket = Connect(cloud);
    ASSERT_TRUE(socket);
    CloudIds ids = SomeIds();
    // The earlier settings store answers a full store with "not found", and logs nothing itself.
    const STATUS full = ByRelease<STATUS>(STATUS_INSUFFICIENT_RESOURCES, STATUS_NOT_FOUND);
    EXPECT_EQ(CloudHandshake(socket.get(), &ids, -1, CLOUD_TRANSFER_TIMEOUT), full);
    EXPECT_EQ(Logged(ByRelease<std::string>("Could not persist AgentId: STATUS=0xC000009A",
                                            "Could not persist AgentId: STATUS=0xC0000225")),
              1u)
        << m_Trace->Text();
    EXPECT_EQ(Logged("ConnectToCloud successful."), 0u);
}

// The reader checks in two stages. Type, version and the general range of 16 to 65535 bytes are
// judged on the 8-byte header alone; the size that the particular type needs is judged once the
// body is in.
TEST_F(CloudExchange, LaterPacketsAreCheckedBeforeAndAfterTheirBody)
{
    struct Case {
        const char *name;
        std::string bytes;
        STATUS status;
        const char *message;
    };
    std::string event = TestCloud::EventBytes(0xC10D, 0x308000AA, "body");
    // The two rows that pass the first stage but have a wrong size for their type bring their
    // whole body, 8 + 8 = 16 and 8 + 9 = 17 bytes. Without it the reader would go on waiting
    // instead of reporting the size.
    for (const Case &row : {
             Case{"ack", TestCloud::AckBytes(0x1234), STATUS_SUCCESS, nullptr},
             Case{"event", event, STATUS_SUCCESS, nullptr},
             Case{"size 15", TestCloud::HeaderBytes(3, 15), STATUS_UNSUCCESSFUL,
                  "Packet size is bad: 0000000f"},
             Case{"size 65536", TestCloud::HeaderBytes(3, 65536), STATUS_UNSUCCESSFUL,
                  "Packet size is bad: 00010000"},
             Case{"event of 16", TestCloud::HeaderBytes(3, 16) + std::string(8, 'x'), STATUS_UNSUCCESSFUL,
                  "Bad event packet size: 00000010 (wanted 00000014)"},
             Case{"ack of 17", TestCloud::HeaderBytes(4, 17) + std::string(9, 'x'), STATUS_UNSUCCESSFUL,
                  "Bad ACK packet size: 00000011 (wanted 00000010)"},
             Case{"established again", TestCloud::HeaderBytes(2, 25), STATUS_UNSUCCESSFUL,
                  "Bad packet type: 8f02"},
             Case{"version 2", TestCloud::HeaderBytes(4, 16, 0x8F, 2), STATUS_UNSUCCESSFUL,
                  "Protocol version mismatch: 0002"},
         }) {
        SCOPED_TRACE(row.name);
        TestCloud::Server cloud;
        Held<SSLSocket> socket = Connect(cloud);
        ASSERT_TRUE(socket);
        CloudIds ids = SomeIds();
        // The cloud has no script here, and its default answer must complete the handshake before
        // later packets can be sent.
        ASSERT_EQ(CloudHandshake(socket.get(), &ids, -1, CLOUD_TRANSFER_TIMEOUT), STATUS_SUCCESS);
        RestartTrace();
        // Refused headers are judged before any body is waited for: nothing follows them here.
        ASSERT_TRUE(cloud.Inject(row.bytes));
        // The reader gets no buffer length, so the buffer has to hold the largest packet a header
        // may announce.
        std::vector<uint8_t> buffer(CLOUD_MAX_PACKET);
        CloudPacketHeader header{};
        EXPECT_EQ(ReceiveCloudPacket(socket.get(), -1, buffer.data(), &header), row.status);
        if (row.message != nullptr) {
            EXPECT_EQ(Logged(row.message), 1u) << m_Trace->Text();
        } else {
            // The size in the header counts the header itself. Comparing that many bytes with
            // everything sent shows that header and body both end up in the buffer, in wire order.
            EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.data()), header.Size), row.bytes);
        }
    }
}

// The order of the two halves matters: the stopped receive leaves the connection open, so the same
// socket can then be used to see the cloud close it.
TEST_F(CloudExchange, TheReaderEndsWhenTheCloudDoesOrTheLinkStops)
{
    TestCloud::Server cloud;
    Held<SSLSocket> socket = Connect(cloud);
    ASSERT_TRUE(socket);
    CloudIds ids = SomeIds();
    ASSERT_EQ(CloudHandshake(socket.get(), &ids, -1, CLOUD_TRANSFER_TIMEOUT), STATUS_SUCCESS);
    std::vector<uint8_t> buffer(CLOUD_MAX_PACKET);
    CloudPacketHeader header{};
    int stop = eventfd(0, EFD_CLOEXEC);
    // The delay lets the receive start waiting before the stop is signalled. An eventfd stays
    // readable until someone reads it, so the signal isn't lost if the receive starts late.
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        // An eventfd takes writes of 8 bytes, hence the 64-bit type.
        uint64_t one = 1;
        (void)!write(stop, &one, sizeof(one));
    });
    EXPECT_EQ(ReceiveCloudPacket(socket.get(), stop, buffer.data(), &header), STATUS_CANCELLED);
    // Joined before the descriptor is closed, so the thread can't write to a closed or reused one.
    stopper.join();
    close(stop);
    ASSERT_TRUE(cloud.End(TestCloud::Ending::CloseNotify));
    EXPECT_EQ(ReceiveCloudPacket(socket.get(), -1, buffer.data(), &header), STATUS_CONNECTION_DISCONNECTED);
    // 0xC000020C is STATUS_CONNECTION_DISCONNECTED, the status returned just above.
    EXPECT_EQ(Logged("Receive failed, result = STATUS=0xC000020C"), 1u) << m_Trace->Text();
}

// A pin matches only if DER length, chain length, digest length and digest all agree, and one
// matching pin in the list is enough. Each failing row with a pin changes just one of these
// values.
TEST_F(CloudExchange, EachPinValueMustMatch)
{
    // A chain of two makes a chain length of 1 in a pin a real mismatch.
    TestCloud::Server cloud(TestCloud::Server::Options{.ChainLength = 2});
    CertificatePin right = PinOf(cloud);
    std::vector<uint8_t> flipped(right.Digest, right.Digest + right.DigestLength);
    // Flips one bit in the last of the 32 bytes, so a comparison that stopped early would wrongly
    // accept it.
    flipped[31] ^= 1;
    // Changes a copy and leaves the right pin as it is. The copy still points to the same digest,
    // so a digest length of 31 is refused for its length although those 31 bytes agree.
    auto with = [&](auto change) {
        CertificatePin pin = right;
        change(pin);
        return pin;
    };
    struct Case {
        const char *name;
        std::vector<CertificatePin> pins;
        STATUS status;
        const char *message;
    };
    for (const Case &row : {
             Case{"right", {right}, STATUS_SUCCESS, nullptr},
             Case{"wrong first, right second",
                  {with([](CertificatePin &p) { p.ChainLength = 1; }), right},
                  STATUS_SUCCESS,
                  nullptr},
             Case{"DER length",
                  {with([](CertificatePin &p) { p.DerLength++; })},
                  STATUS_QV_CERTIFICATE_NOT_PINNED,
                  nullptr},
             Case{"chain length",
                  {with([](CertificatePin &p) { p.ChainLength = 1; })},
                  STATUS_QV_CERTIFICATE_NOT_PINNED,
                  nullptr},
             Case{"digest length",
                  {with([](CertificatePin &p) { p.DigestLength = 31; })},
                  STATUS_QV_CERTIFICATE_NOT_PINNED,
                  nullptr},
             Case{"digest",
                  {with([&](CertificatePin &p) { p.Digest = flipped.data(); })},
                  STATUS_QV_CERTIFICATE_NOT_PINNED,
                  nullptr},
             Case{"none",
                  {},
                  STATUS_QV_CERTIFICATE_NOT_PINNED,
                  "Attempting to check certificate and none are present in config"},
         }) {
        SCOPED_TRACE(row.name);
        RestartTrace();
        m_Check->SetPins(row.pins);
        // The socket is built here rather than through the fixture's Connect, which would replace
        // the row's pins with the cloud's own.
        Held<SSLSocket> socket(new SSLSocket(nullptr));
        ASSERT_EQ(socket->Initialize(), STATUS_SUCCESS);
        std::u16string host = u"v4.cloud.test";
        UNICODE_STRING name{USHORT(host.size() * 2), USHORT(host.size() * 2), host.data()};
        EXPECT_EQ(socket->Connect(&name, cloud.Port(), -1, nullptr), row.status);
        if (row.message != nullptr) {
            EXPECT_EQ(Logged(row.message), 1u) << m_Trace->Text();
        }
    }
    // Without the hash component no certificate can be judged.
    m_Manager->Register(CLSID_HashAlgorithm,
                        [](ComponentContext *, IObject **) { return STATUS_NOT_IMPLEMENTED; });
    m_Check->SetPins({right});
    RestartTrace();
    Held<SSLSocket> socket(new SSLSocket(nullptr));
    ASSERT_EQ(socket->Initialize(), STATUS_SUCCESS);
    std::u16string host = u"v4.cloud.test";
    UNICODE_STRING name{USHORT(host.size() * 2), USHORT(host.size() * 2), host.data()};
    EXPECT_EQ(socket->Connect(&name, cloud.Port(), -1, nullptr), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Logged("Could not create hasher: STATUS=0xC0000002"), 1u) << m_Trace->Text();
}

} // namespace
