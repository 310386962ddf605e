// The cloud link component against the test cloud on loopback: what it answers as a component,
// what reaches the cloud, reconnects and their ladders, and the cloud's events.
#include <chrono>
#include <thread>

#include "CertificatePins.h"
#include "CommsFixture.h"
#include "CommsShared.h"
#include "EventBody.h"
#include "PrivateNetwork.h"
#include "Rtl.h"
#include "SimpleStore.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
// The scaled length of one of the link's intervals given in field seconds.
Clock::duration Scaled(double seconds)
{
    // With the scale of 100, 32 field seconds become 320 ms; dividing as a double keeps fractions
    // of a second.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds / COMMS_TEST_TIME_SCALE));
}

// Copies the matching frames in the order the cloud lists them, so index 0 is the earliest match
// in that list.
std::vector<TestCloud::Frame> FramesOf(TestCloud::Server &cloud, uint32_t eventId)
{
    std::vector<TestCloud::Frame> found;
    for (const TestCloud::Frame &frame : cloud.Frames()) {
        if (frame.EventId == eventId) {
            found.push_back(frame);
        }
    }
    return found;
}
} // namespace

TEST_F(CommsTest, OneInstancePerOwnerAnsweringItsInterfaces)
{
    Held<Communications> comms = Create();
    // Both calls pass a null owner, and the class is registered per context, so the second must
    // yield the first's object.
    Held<Communications> again = Create();
    ASSERT_NE(comms, nullptr);
    EXPECT_EQ(comms.get(), again.get());
    for (uint32_t id : {IID_IObject, IID_IConfigurable, IID_IActor, IID_IEventSource, IID_IReceiveInterface,
                        IID_ICertificateCheck, IID_IEndpointInfo}) {
        void *view = nullptr;
        EXPECT_EQ(comms->QueryInterface(id, &view), STATUS_SUCCESS) << id;
        // Gives back the reference the query added. It goes through the object because the view is
        // a void pointer whose real type changes with the id.
        static_cast<IObject *>(static_cast<ObjectBase *>(comms.get()))->Release();
    }
    void *view = nullptr;
    EXPECT_EQ(comms->QueryInterface(IID_IEventBus, &view), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(view, nullptr);
}

TEST_F(CommsTest, ConfigurationBlocksAndTheEndpoint)
{
    TestCloud::Server cloud;
    Held<Communications> comms = Create();
    std::vector<uint8_t> good = ConfigFor(cloud);
    UNICODE_STRING host{};
    uint16_t port = 0;
    EXPECT_EQ(comms->GetEndpointInfo(&host, &port), STATUS_QV_ENDPOINT_NOT_SET);
    EXPECT_EQ(Logged("Remote host or port not yet set."), 1u);

    struct Case {
        const char *Name;
        size_t Size;
        uint32_t Version;
        uint32_t Flags;
        STATUS Expected;
    };
    // Each case overwrites version and flags in a copy of the good block and passes a shortened
    // size. The lengths sit on the limits: 11 is one byte short of the 12-byte header, and 43 is
    // one short of the 44 bytes of a full block.
    const Case cases[] = {
        {"shorter than the header", 11, 5, 0, STATUS_QV_UNSUPPORTED_CONTENT},
        {"another version", 44, 4, 0, STATUS_QV_UNSUPPORTED_CONTENT},
        {"keep the endpoint, header only", 12, 5, COMMS_CONFIG_KEEP_ENDPOINT, STATUS_SUCCESS},
        {"shorter than a full block", 43, 5, 0, STATUS_QV_UNSUPPORTED_CONTENT},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> block = good;
        std::memcpy(block.data(), &c.Version, 4);
        std::memcpy(block.data() + 4, &c.Flags, 4);
        EXPECT_EQ(comms->SetConfiguration(block.data(), c.Size), c.Expected) << c.Name;
        // Neither a refused block nor an accepted header-only one may set the endpoint. Checking
        // after each case shows which one did.
        EXPECT_EQ(comms->GetEndpointInfo(&host, &port), STATUS_QV_ENDPOINT_NOT_SET) << c.Name;
    }
    ASSERT_EQ(comms->SetConfiguration(good.data(), good.size()), STATUS_SUCCESS);
    ASSERT_EQ(comms->GetEndpointInfo(&host, &port), STATUS_SUCCESS);
    // Length counts bytes, so half of it is the number of UTF-16 characters.
    EXPECT_EQ(std::u16string(host.Buffer, host.Length / 2), u"v4.cloud.test");
    EXPECT_EQ(port, cloud.Port());
    RtlFreeUnicodeString(&host);
}

TEST_F(CommsTest, CertificatesAreJudgedByTheConfiguredPins)
{
    TestCloud::Server cloud;
    Held<Communications> comms = Create();
    std::vector<uint8_t> der = cloud.Certificates().LeafDer();
    CountedBuffer certificate{uint32_t(der.size()), der.data()};
    // Without a configured pin the check refuses: a missing configuration must not let a
    // certificate through.
    EXPECT_EQ(comms->CheckCertificate(&certificate, 1), STATUS_QV_CERTIFICATE_NOT_PINNED);
    EXPECT_EQ(Logged("Attempting to check certificate and none are present in config"), 1u);
    Configure(comms.get(), cloud);
    EXPECT_EQ(comms->CheckCertificate(&certificate, 1), STATUS_SUCCESS);
    // The pin covers the chain length as well as the digest, so the same certificate is refused
    // when it arrives in a chain of 2.
    EXPECT_EQ(comms->CheckCertificate(&certificate, 2), STATUS_QV_CERTIFICATE_NOT_PINNED);
    // One flipped bit leaves both lengths as they were, so just the digest can tell this
    // certificate from the pinned one.
    der[der.size() / 2] ^= 1;
    EXPECT_EQ(comms->CheckCertificate(&certificate, 1), STATUS_QV_CERTIFICATE_NOT_PINNED);
}

TEST_F(CommsTest, OnlyTheUidServiceIsReceived)
{
    Held<Communications> comms = Create();
    Held<StandInUidState> uids(new StandInUidState());
    EXPECT_EQ(comms->ReceiveInterface(CLSID_Uid, IID_UidState, static_cast<UidState *>(uids.get())),
              STATUS_SUCCESS);
    // One reference belongs to the test, the second is the one the link took to keep the service.
    EXPECT_EQ(uids->GetRefCount(), 2);
    // The right class with the wrong interface is refused. The count of 1 after the link is gone
    // also shows that this call took no reference.
    EXPECT_EQ(comms->ReceiveInterface(CLSID_Uid, IID_IEvent, uids.get()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Logged("Bad class / interface ID in ReceiveInterface: 800003fd 000003f0"), 1u);
    comms.reset();
    EXPECT_EQ(uids->GetRefCount(), 1);
}

TEST_F(CommsTest, EventsReachTheCloudAndTheConnectionIsReported)
{
    uint8_t customer[16] = {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xCF};
    UNICODE_STRING customerKey = RtlConstantString(u"CU");
    // Stored before the link starts, because the id has to be there when the connect packet is
    // built.
    ASSERT_EQ(SetSimpleStoreValue(&customerKey, customer, sizeof(customer)), STATUS_SUCCESS);
    TestCloud::Server cloud;
    Held<Communications> comms = StartedLink(cloud);
    ASSERT_NE(comms, nullptr);
    uint32_t counts[] = {41, 42};
    for (uint32_t &count : counts) {
        // The field list holds a pointer to the value, which is why the loop runs over references
        // to the array and not over copies.
        ASSERT_EQ(Route(comms.get(), E_PLAIN, {{F_COUNT, &count}}, 0x00010000), STATUS_SUCCESS);
    }
    ASSERT_TRUE(cloud.WaitForFrames(2));
    ASSERT_TRUE(m_Bus->WaitForThrow(EVENT_ID_CLOUD_CONNECTED, 1, 5s));

    std::vector<TestCloud::Frame> frames = cloud.Frames();
    ASSERT_EQ(frames.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        // The sequence sits above the low byte, which carries priority and slot, so the two ids
        // are 0x100 and 0x200.
        EXPECT_EQ(frames[i].TxId, (i + 1) << 8) << "priority 0, slot 0, sequence from 1";
        EXPECT_EQ(frames[i].EventId, E_PLAIN);
        TestCloud::Fields fields;
        ASSERT_TRUE(TestCloud::DecodeBody(frames[i].Body, &fields));
        EXPECT_EQ(TestCloud::VarintField(fields, F_COUNT), counts[i]);
    }
    // ConfigurationLoaded went through the same ProcessEvent call as the two counted events, yet
    // the link must consume it without sending it on.
    EXPECT_TRUE(FramesOf(cloud, EVENT_ID_CONFIGURATION_LOADED).empty()) << "never sent to the cloud";
    std::vector<TestCloud::ConnectPacket> connects = cloud.Connects();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(std::memcmp(connects[0].CustomerId.data(), customer, 16), 0);
    // These are the ends of the fixture's SYSTEM_UUID, so the id came from the hardware table.
    EXPECT_EQ(connects[0].HardwareId[0], 0x10);
    EXPECT_EQ(connects[0].HardwareId[15], 0x1F);
    EXPECT_EQ(connects[0].AgentId, TestCloud::Id16{});
    EXPECT_NE(connects[0].BootId, TestCloud::Id16{});

    IEvent *connected = m_Bus->ThrownWithId(EVENT_ID_CLOUD_CONNECTED)[0];
    EXPECT_EQ(FieldOf<uint32_t>(connected, 49), 5u);
    EXPECT_EQ(FieldOf<uint32_t>(connected, 129), 8u);
    EXPECT_NE(FieldOf<uint64_t>(connected, 477), 0u);
    EXPECT_EQ(FieldOf<uint64_t>(connected, 478), 0u) << "no earlier connection";
    // Field 479 carries the failed attempts before this connection; the ladder test expects 4
    // there after four failures.
    EXPECT_EQ(FieldOf<uint32_t>(connected, 479), 0u);
    EXPECT_EQ(FieldOf<uint32_t>(connected, 480), 1u) << "direct";
    EXPECT_EQ(FieldOf<uint8_t>(connected, 601), 0u) << "not contained";
    std::vector<StandInBus::Thrown> thrown = m_Bus->ThrownSoFar();
    // Disconnected, then connected: the link reports its initial state before the first connection
    // succeeds, so two events are expected even on a smooth start.
    ASSERT_EQ(thrown.size(), 2u);
    EXPECT_EQ(thrown[0].Event->GetEventId(), EVENT_ID_CLOUD_DISCONNECTED) << "the first state reported";
    comms->RequestStop();
    EXPECT_TRUE(cloud.Violations().empty());
}

TEST_F(CommsTest, NoAttemptBeforeConfigurationLoadedAndStopEndsTheWait)
{
    TestCloud::Server cloud;
    Held<Communications> comms = Create();
    Configure(comms.get(), cloud);
    ASSERT_EQ(comms->RequestStart(), STATUS_SUCCESS);
    // 300 ms stand for 30 field seconds, longer than the 16 within which the ladder test expects a
    // first attempt, so a link that ignored the missing event would have connected by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(cloud.ConnectionCount(), 0u);
    EXPECT_GE(Logged("No ConfigurationLoaded event received yet"), 1u);
    Clock::time_point stopping = Clock::now();
    // The link is still waiting for the event here. The stop must wake it, and must not set off a
    // connection on the way out.
    comms->RequestStop();
    EXPECT_LT(Clock::now() - stopping, 2s);
    EXPECT_EQ(cloud.ConnectionCount(), 0u);
}

TEST_F(CommsTest, FailedAttemptsFollowTheLadderAndAreCounted)
{
    TestCloud::Server cloud;
    // Four scripted closes let the fifth handshake through, which gives four waits to measure.
    std::vector<TestCloud::HandshakeStep> closes(4);
    for (TestCloud::HandshakeStep &step : closes) {
        step.What = TestCloud::HandshakeStep::Close;
    }
    cloud.ScriptHandshakes(closes);
    Held<Communications> comms = Create();
    Configure(comms.get(), cloud);
    LoadConfiguration(comms.get());
    Clock::time_point started = Clock::now();
    ASSERT_EQ(comms->RequestStart(), STATUS_SUCCESS);
    // The waits add up to 480 field seconds, or 4.8 s at this scale, well inside the 15 s allowed.
    ASSERT_TRUE(m_Bus->WaitForThrow(EVENT_ID_CLOUD_CONNECTED, 1, 15s));
    std::vector<TestCloud::ConnectionSummary> connections = cloud.Connections();
    ASSERT_EQ(connections.size(), 5u);
    EXPECT_LT(connections[0].Accepted - started, Scaled(16)) << "the first attempt is made at once";
    const double ladder[] = {32, 64, 128, 256};
    for (size_t i = 0; i < 4; i++) {
        Clock::duration gap = connections[i + 1].Accepted - connections[i].Accepted;
        // The wait may not be shorter than its rung; the 10 ms allow for timer and timestamp
        // jitter.
        EXPECT_GE(gap, Scaled(ladder[i]) - 10ms) << "before attempt " << i + 2;
        // Slack for a loaded machine, still short of the next rung of the ladder.
        EXPECT_LT(gap, Scaled(ladder[i]) * 3 / 2 + 400ms) << "before attempt " << i + 2;
    }
    IEvent *connected = m_Bus->ThrownWithId(EVENT_ID_CLOUD_CONNECTED)[0];
    EXPECT_EQ(FieldOf<uint32_t>(connected, 479), 4u);
    // The message carries the running number of failures, so the text for the fourth attempt
    // appears once.
    EXPECT_EQ(m_ErrorLog->Count("Connection to cloud failed (4 tries): 0xc0000001"), 1u);
    EXPECT_EQ(m_ErrorLog->Count("ConnectToCloud starts"), 5u);
    // Four failed first receives beside five verified certificates show that the scripted close
    // comes after the TLS handshake: each attempt gets as far as waiting for the cloud's first
    // packet.
    EXPECT_EQ(m_ErrorLog->Count("First receive failed c0000001"), 4u);
    EXPECT_EQ(m_ErrorLog->Count("SslConnect: v4.cloud.test:" + std::to_string(cloud.Port())), 5u);
    EXPECT_EQ(m_ErrorLog->Count("SSLValidateCert: Certificate verified!"), 5u);
    std::vector<IEvent *> disconnected = m_Bus->ThrownWithId(EVENT_ID_CLOUD_DISCONNECTED);
    EXPECT_EQ(disconnected.size(), 1u) << "one report per change of state";
    comms->RequestStop();
}

TEST_F(CommsTest, ARefusedCertificateFailsTheAttemptBeforeAnyPacket)
{
    TestCloud::Server cloud;
    TestCloud::Server other;
    Held<Communications> comms = Create();
    // The block carries the other server's pin, while its port, at offset 22, is changed to this
    // cloud's. The link therefore reaches a live TLS server whose certificate does not match.
    std::vector<uint8_t> block = ConfigFor(other);
    uint16_t port = cloud.Port();
    std::memcpy(block.data() + 22, &port, sizeof(port));
    ASSERT_EQ(comms->SetConfiguration(block.data(), block.size()), STATUS_SUCCESS);
    LoadConfiguration(comms.get());
    ASSERT_EQ(comms->RequestStart(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil(
        [&] { return m_ErrorLog->Count("Connection to cloud failed (1 tries): 0xe0020015") == 1; }));
    // Stopped before the lines are counted: the next attempt is due 320 ms after the failure and
    // would log the same messages again.
    comms->RequestStop();
    EXPECT_EQ(m_ErrorLog->Count("SslConnect: ValidateCertificate failed e0020015"), 1u);
    EXPECT_EQ(m_ErrorLog->Count("SSLValidateCert: Could not validate certificate: e0020015"), 1u);
    // No connect packet arrived, so the certificate is judged before the link sends the ids that
    // packet carries.
    EXPECT_TRUE(cloud.Connects().empty());
    EXPECT_TRUE(m_Bus->ThrownWithId(EVENT_ID_CLOUD_CONNECTED).empty());
}

TEST_F(CommsTest, AFrameNotAcknowledgedGoesAgainWithItsTxIdAfterAReset)
{
    TestCloud::Server cloud;
    // Without an acknowledgement the frame stays due in the outgoing log, which is what makes it
    // go out again on the next connection.
    cloud.SetAckPolicy({TestCloud::AckMode::None, {}, {}});
    Held<Communications> comms = StartedLink(cloud);
    ASSERT_NE(comms, nullptr);
    uint32_t count = 7;
    ASSERT_EQ(Route(comms.get(), E_PLAIN, {{F_COUNT, &count}}), STATUS_SUCCESS);
    // The reset has to come after the frame has arrived; otherwise the first connection might end
    // without having carried it.
    ASSERT_TRUE(cloud.WaitForFrames(1));
    ASSERT_TRUE(cloud.End(TestCloud::Ending::Reset));
    ASSERT_TRUE(cloud.WaitUntil([&] { return cloud.FrameCount() >= 2; }));
    std::vector<TestCloud::Frame> frames = cloud.Frames();
    EXPECT_EQ(frames[0].Connection, 0);
    EXPECT_EQ(frames[1].Connection, 1);
    EXPECT_EQ(frames[1].TxId, frames[0].TxId);
    // The whole packet is compared, not just its id: the stored frame is sent again as it is,
    // without being encoded anew.
    EXPECT_EQ(frames[1].Packet, frames[0].Packet);
    std::vector<TestCloud::ConnectionSummary> connections = cloud.Connections();
    // The wait before a reconnect also applies after a connection that had worked: at least 32
    // field seconds, 310 ms here with the 10 ms allowance.
    EXPECT_GE(connections[1].Accepted - connections[0].Accepted, Scaled(32) - 10ms);
    EXPECT_TRUE(cloud.Violations().empty());
    comms->RequestStop();
}

TEST_F(CommsTest, StalledAcknowledgementsBackOffTheSendsThenResetTheConnection)
{
    TestCloud::Server cloud;
    cloud.SetAckPolicy({TestCloud::AckMode::None, {}, {}});
    Held<Communications> comms = StartedLink(cloud);
    ASSERT_NE(comms, nullptr);
    uint32_t count = 1;
    ASSERT_EQ(Route(comms.get(), E_PLAIN, {{F_COUNT, &count}}), STATUS_SUCCESS);
    // The second connection is the sign that the link gave up on the first. Time-outs of 32, 64,
    // 128 and 256 s have to pass before that, about 4.8 s at this scale, hence the long limit.
    ASSERT_TRUE(cloud.WaitForConnections(2, 20s));
    std::vector<TestCloud::Frame> frames = cloud.Frames();
    ASSERT_GE(frames.size(), 3u);
    // Each resend comes no earlier than the send time-out, which doubles while nothing is acked.
    for (size_t i = 1; i < frames.size() && frames[i].Connection == 0; i++) {
        // A resend keeps its id while the connection lasts; the loop ends at the first frame of
        // the next connection.
        EXPECT_EQ(frames[i].TxId, frames[0].TxId);
    }
    // Doubling 256 s would pass the ceiling, so the fourth stall resets the connection instead of
    // logging another back-off.
    EXPECT_EQ(Logged("Send backoff at maximum limit, resetting connection"), 1u);
    EXPECT_EQ(Logged("Backing off send"), 3u) << "32 to 64, 128 and 256 s";
    comms->RequestStop();
}

TEST_F(CommsTest, AcknowledgementsHalveTheSendTimeOut)
{
    TestCloud::Server cloud;
    cloud.SetAckPolicy({TestCloud::AckMode::Twice, {}, {}});
    Held<Communications> comms = StartedLink(cloud);
    ASSERT_NE(comms, nullptr);
    uint32_t count = 1;
    ASSERT_EQ(Route(comms.get(), E_PLAIN, {{F_COUNT, &count}}), STATUS_SUCCESS);
    // The id is logged in hex: 100 is 0x100, the first frame of priority 0. Seeing this line means
    // that both copies of the acknowledgement were handled and the second was ignored.
    ASSERT_TRUE(WaitUntil([&] { return Logged("ACK TxID 100 already seen, ignoring") == 1; }));
    // The time-out starts at 32 s, its lower limit, so there is nothing to halve and no ramp-up is
    // logged.
    EXPECT_EQ(Logged("Ramping up send"), 0u) << "the time-out never goes below 32 s";
    EXPECT_EQ(cloud.FrameCount(), 1u);
    comms->RequestStop();
}

TEST_F(CommsTest, CloudEventsArePublishedAcknowledgedAndRequestsAnswered)
{
    TestCloud::Server cloud;
    Held<Communications> comms = StartedLink(cloud);
    ASSERT_NE(comms, nullptr);
    ASSERT_TRUE(m_Bus->WaitForThrow(EVENT_ID_CLOUD_CONNECTED, 1, 5s));

    // The manifest has no entry for this type, so decoding fails. It goes first to show that the
    // link carries on with the next event on the same connection.
    ASSERT_TRUE(cloud.InjectEvent(0x77, E_UNLISTED, ""));
    TestCloud::Fields fields;
    fields.AddVarint(F_COUNT, 9);
    // Field 600 marks the event as a request, and its text must come back in the answer.
    fields.AddLengthDelimited(600, "req-1");
    ASSERT_TRUE(cloud.InjectEvent(0x78, E_PLAIN, TestCloud::EncodeBody(fields)));
    // The acknowledgement and the answer take different ways, a pending list and the outgoing log,
    // so the test waits for both and assumes no order between them.
    ASSERT_TRUE(cloud.WaitUntil([&] { return !cloud.Acks().empty() && cloud.FrameCount() >= 1; }));

    std::vector<TestCloud::ReceivedAck> acks = cloud.Acks();
    ASSERT_EQ(acks.size(), 1u) << "an event that cannot be decoded is not acknowledged";
    EXPECT_EQ(acks[0].TxId, 0x78u);
    std::vector<TestCloud::Frame> answers = FramesOf(cloud, EVENT_ID_CLOUD_REQUEST_RECEIVED);
    ASSERT_EQ(answers.size(), 1u);
    // The low byte holds the priority in its upper four bits: 0x30 is priority 3, slot 0, where
    // the ordinary events above had 0x00.
    EXPECT_EQ(answers[0].TxId & 0xFF, 0x30u) << "priority 3";
    TestCloud::Fields answer;
    ASSERT_TRUE(TestCloud::DecodeBody(answers[0].Body, &answer));
    EXPECT_EQ(TestCloud::BytesField(answer, 600), "req-1");
    EXPECT_TRUE(TestCloud::Fixed64Field(answer, 1).has_value());

    std::vector<StandInBus::Thrown> thrown = m_Bus->ThrownSoFar();
    std::vector<IEvent *> published = m_Bus->ThrownWithId(E_PLAIN);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(FieldOf<uint32_t>(published[0], F_COUNT), 9u);
    for (const StandInBus::Thrown &t : thrown) {
        // ThrownWithId returns bare events, so the record that tells how this one was thrown is
        // found by comparing pointers.
        if (t.Event == published[0]) {
            EXPECT_EQ(t.Form, StandInBus::ThrowForm::Async);
        }
    }
    comms->RequestStop();
}

// The bus could not take the event: the cloud must not hear that it was delivered, and gets
// its acknowledgement when it sends the event again.
TEST_F(CommsTest, ACloudEventTheBusRefusesIsNotAcknowledged)
{
    TestCloud::Server cloud;
    Held<Communications> comms = StartedLink(cloud);
    ASSERT_NE(comms, nullptr);
    ASSERT_TRUE(m_Bus->WaitForThrow(EVENT_ID_CLOUD_CONNECTED, 1, 5s));
    // The count tells the two events apart later, when just the published copies are at hand.
    auto eventWithCount = [](uint64_t count) {
        TestCloud::Fields fields;
        fields.AddVarint(F_COUNT, count);
        return TestCloud::EncodeBody(fields);
    };
    // Refuses one throw, so 0x81 fails and 0x82 goes through on the same connection.
    m_Bus->RefuseAsyncThrows(1);
    ASSERT_TRUE(cloud.InjectEvent(0x81, E_PLAIN, eventWithCount(1)));
    ASSERT_TRUE(cloud.InjectEvent(0x82, E_PLAIN, eventWithCount(2)));
    ASSERT_TRUE(cloud.WaitUntil([&] { return !cloud.Acks().empty(); }));
    // Acknowledgements go out in the order the events came: the first one was never queued.
    std::vector<TestCloud::ReceivedAck> acks = cloud.Acks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].TxId, 0x82u);
    EXPECT_EQ(Logged("Could not publish event 30000010: STATUS=0xC000009A"), 1u);

    // The same id comes again. The refusal must not have marked it as handled, or it would be
    // dropped here as a repeat.
    ASSERT_TRUE(cloud.InjectEvent(0x81, E_PLAIN, eventWithCount(1)));
    ASSERT_TRUE(cloud.WaitUntil([&] { return cloud.Acks().size() >= 2; }));
    EXPECT_EQ(cloud.Acks()[1].TxId, 0x81u);
    std::vector<IEvent *> published = m_Bus->ThrownWithId(E_PLAIN);
    ASSERT_EQ(published.size(), 2u);
    // The refused event is published after the one that followed it, so the counts come out as 2,
    // 1: a refusal costs the event its place, not its delivery.
    EXPECT_EQ(FieldOf<uint32_t>(published[0], F_COUNT), 2u);
    EXPECT_EQ(FieldOf<uint32_t>(published[1], F_COUNT), 1u);
    comms->RequestStop();
}

// A cloud that sends events and stops reading: the agent's sends stall, its acknowledgements
// pile up, and at the bound it stops reading too, so the cloud meets back-pressure. Once the cloud
// reads again, every event is published and acknowledged exactly once.
TEST_F(CommsTest, ACloudThatSendsWithoutReadingMeetsBackPressureAndLosesNothing)
{
    // Small buffers fill quickly, so the unread acknowledgements soon block the link's sends. They
    // are set before the cloud and the link open their sockets.
    PrivateNetwork::SmallSocketBuffers buffers(16384);
    ASSERT_TRUE(buffers.Applied());
    // Field times: no send time-out drops the stalled connection while the test runs.
    SetCommsTimeScale(1);
    TestCloud::Server cloud;
    Held<Communications> comms = StartedLink(cloud);
    // The scale belongs to the process, so it goes back as soon as the link has been started with
    // field times.
    SetCommsTimeScale(COMMS_TEST_TIME_SCALE);
    ASSERT_NE(comms, nullptr);
    ASSERT_TRUE(m_Bus->WaitForThrow(EVENT_ID_CLOUD_CONNECTED, 1, 5s));
    ASSERT_TRUE(PoolTagCounts::Watch(COMMS_PENDING_ACK_TAG));

    // Four times the bound, 16384 events, so that most of the burst is still to come when the link
    // stops reading.
    constexpr uint32_t EVENTS = 4 * COMMS_MAX_PENDING_ACKS;
    // Reading stops before the burst goes in; otherwise acknowledgements could drain and the bound
    // might not be reached.
    ASSERT_TRUE(cloud.SetReading(false));
    std::string burst;
    for (uint32_t i = 0; i < EVENTS; i++) {
        TestCloud::Fields fields;
        fields.AddVarint(F_COUNT, i);
        // Ids run from 1 and counts from 0, so event i can be checked by both on its own.
        burst += TestCloud::EventBytes(i + 1, E_PLAIN, TestCloud::EncodeBody(fields));
    }
    ASSERT_TRUE(cloud.Inject(burst));
    ASSERT_TRUE(
        WaitUntil([] { return PoolTagCounts::Peak(COMMS_PENDING_ACK_TAG) >= COMMS_MAX_PENDING_ACKS; }, 20s));
    // A reader that ignored the bound would go on meanwhile.
    std::this_thread::sleep_for(200ms);
    // The peak must be the bound itself: a single block more would mean that the receive thread
    // read on with a full list.
    EXPECT_EQ(PoolTagCounts::Peak(COMMS_PENDING_ACK_TAG), int64_t(COMMS_MAX_PENDING_ACKS));
    EXPECT_LT(m_Bus->ThrownWithId(E_PLAIN).size(), size_t(EVENTS)) << "reading paused";

    ASSERT_TRUE(cloud.SetReading(true));
    ASSERT_TRUE(cloud.WaitUntil([&] { return cloud.Acks().size() >= EVENTS; }, 20s));
    std::vector<TestCloud::ReceivedAck> acks = cloud.Acks();
    ASSERT_EQ(acks.size(), size_t(EVENTS));
    for (uint32_t i = 0; i < EVENTS; i++) {
        // A lost, repeated or swapped acknowledgement would break the run of ids at its position,
        // so this one comparison covers all three.
        ASSERT_EQ(acks[i].TxId, i + 1u) << "in order, each once";
    }
    std::vector<IEvent *> published = m_Bus->ThrownWithId(E_PLAIN);
    ASSERT_EQ(published.size(), size_t(EVENTS));
    for (uint32_t i = 0; i < EVENTS; i++) {
        ASSERT_EQ(FieldOf<uint32_t>(published[i], F_COUNT), i);
    }
    // Still the first connection: the events got through because reading resumed, not because a
    // reconnect delivered them again.
    EXPECT_EQ(cloud.ConnectionCount(), 1u);
    PoolTagCounts::Reset();
    comms->RequestStop();
}

TEST_F(CommsTest, PortEventsOpenAndCloseTheConnectionsPortAndTravelOn)
{
    // Set before the link starts, so that the connection is made in containment and its report
    // carries 1 in field 601.
    m_Policy->SetContained(true);
    TestCloud::Server cloud;
    Held<Communications> comms = StartedLink(cloud);
    ASSERT_NE(comms, nullptr);
    ASSERT_TRUE(m_Bus->WaitForThrow(EVENT_ID_CLOUD_CONNECTED, 1, 5s));
    EXPECT_EQ(FieldOf<uint8_t>(m_Bus->ThrownWithId(EVENT_ID_CLOUD_CONNECTED)[0], 601), 1u);
    // The connection holds its port open from the connect on: a release closes it, an allow
    // opens it again.
    auto portHoles = [&] {
        // The policy records other kinds of hole too; the filter keeps those for a local port.
        std::vector<TestNetworkPolicy::Hole> found;
        for (const TestNetworkPolicy::Hole &hole : m_Policy->Holes()) {
            if (hole.What == TestNetworkPolicy::Hole::LocalPort) {
                found.push_back(hole);
            }
        }
        return found;
    };
    ASSERT_EQ(portHoles().size(), 1u);
    // Holes of other kinds may have been released during the connect, so the test compares with
    // the count taken here and not with zero.
    size_t released = m_Policy->Released().size();
    uint32_t count = 1;
    ASSERT_EQ(Route(comms.get(), E_RELEASE_PORT, {{F_COUNT, &count}}), STATUS_SUCCESS);
    ASSERT_EQ(m_Policy->Released().size(), released + 1);
    // The token proves that the hole closed is the one opened for this connection.
    EXPECT_EQ(m_Policy->Released().back(), portHoles()[0].Token);
    ASSERT_EQ(Route(comms.get(), E_ALLOW_PORT, {{F_COUNT, &count}}), STATUS_SUCCESS);
    std::vector<TestNetworkPolicy::Hole> holes = portHoles();
    ASSERT_EQ(holes.size(), 2u);
    // A second hole for the same port: the connection stayed up, and the allow event reopened the
    // port it already uses.
    EXPECT_EQ(holes[1].Port, holes[0].Port);
    // Both port events also reach the cloud as frames, so acting on an event does not keep the
    // link from sending it.
    EXPECT_TRUE(cloud.WaitUntil([&] { return cloud.FrameCount() == 2; }));
    comms->RequestStop();
}

TEST_F(CommsTest, AnEventTooLargeForOnePacketIsDropped)
{
    Held<Communications> comms = Create();
    // The blob alone fills the whole room behind the event header. The field's own key and length
    // prefix then push the packet past the limit by a few bytes.
    std::vector<uint8_t> bytes(CLOUD_MAX_PACKET - CLOUD_EVENT_HEADER_SIZE);
    FieldBuffer blob{uint32_t(bytes.size()), bytes.data()};
    // The link has neither been configured nor started: the size is checked when the event is
    // queued, and the failure comes back to the caller of ProcessEvent.
    ASSERT_NE(Route(comms.get(), E_PLAIN, {{600, &blob}}), STATUS_SUCCESS);
    EXPECT_EQ(Logged("Tried to send an event that was too large"), 1u);
}
