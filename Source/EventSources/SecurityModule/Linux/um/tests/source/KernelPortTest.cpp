// The kernel message port against a fake generic-netlink peer: the requests byte for byte, each
// refusal of a reply with its message, the socket's mode after open, and the receive of kernel
// messages with and without their attributes, now or after a wait, and the buffers they come in. On this
// host's own kernel (no serviceable module) the open fails at the family request.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <thread>

#include "DynamicLibraries.h"
#include "KernelLinkTestSupport.h"
#include "KernelPort.h"
#include "Pool.h"
#include "ReleaseColumn.h"
#include "TraceLogTest.h"

namespace KernelLinkTest {
namespace {

// Drives the port's open, receive and close against FakeKernel, which stands in for the socket's
// peer. Replies are scripted before QvPortOpen and the requests it sent are read back afterwards;
// once the port is open, Deliver queues frames that QvPortReceiveMessage takes one per call. A
// received message owns a pool buffer that goes back through QvPortFreeMessage before QvPortClose,
// and the pool counters check that balance. Failures are told apart by status, by trace log text
// and by what is still open. The host tests at the end use no fake and talk to the running kernel.
class KernelPortTest : public TraceLogTest {
protected:
    static void SetUpTestSuite()
    {
        // This function hides the base class's static one, so gtest would not run that setup
        // unless it is called here.
        TraceLogTest::SetUpTestSuite();
        ASSERT_EQ(DlopenLibnl(), STATUS_SUCCESS);
    }

    // Opens against a kernel that registers the agent; the port's descriptor.
    int OpenRegistered()
    {
        // The replies stand in the order the open asks for them: the family first, then the
        // registration.
        m_Kernel.ScriptSocket({FamilyReply(), RegistrationReply()});
        int handle = QV_PORT_CLOSED;
        // An EXPECT, because ASSERT macros need a function returning void. If the open fails, the
        // caller gets a descriptor below 0 and must check it.
        EXPECT_EQ(QvPortOpen(&handle, 1, 0, 0, 0), STATUS_SUCCESS);
        return handle;
    }

    FakeKernel m_Kernel;
};

TEST_F(KernelPortTest, OpenSendsTheFamilyRequestAndTheRegistrationAndPreparesTheSocket)
{
    int handle = OpenRegistered();
    ASSERT_GE(handle, 0);
    std::vector<Bytes> requests = m_Kernel.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], ExpectedFamilyRequest());
    // The registration is addressed to the family id taken from the first reply, so this also
    // shows that the id was parsed and used.
    EXPECT_EQ(requests[1], ExpectedRegistration(kFamilyId));
    EXPECT_EQ(netlink_um_family_id(), kFamilyId);
    EXPECT_NE(fcntl(handle, F_GETFL) & O_NONBLOCK, 0);
    // 0x1000000 is 16 MiB, the receive buffer size the open asked the socket for.
    EXPECT_EQ(m_Kernel.ReceiveBuffer, 0x1000000);
    EXPECT_EQ(QvPortClose(handle), STATUS_SUCCESS);
    EXPECT_TRUE(m_Kernel.Open.empty());
}

// One refused open: the replies to script, the log text to look for, and how many requests go out
// before the open gives up. An empty Message skips the log check. A count of 1 means the
// registration was never sent, 2 that it was sent and its reply refused.
struct OpenFailure {
    const char *Name;
    std::vector<Frame> Replies;
    std::string Message;
    size_t Requests;
};

TEST_F(KernelPortTest, ARefusedReplyFailsTheOpenWithItsMessageAndLeavesNothingOpen)
{
    // Ten bytes cannot hold the 16-byte netlink header.
    Frame shortReply{Bytes(10, 0), 0};
    Frame overlong = FamilyReply();
    overlong.Data[0] = 0xFF; // header length beyond the bytes received
    const Bytes reply = FamilyReply().Data;
    Frame foreignReply = FamilyReply();
    foreignReply.Sender = 777;
    // Twenty bytes are the 16-byte netlink header and the 4-byte generic netlink header with no
    // attribute after them. The length byte is set to 20 to match, so the frame is refused for its
    // missing attributes and not for a wrong length.
    Frame headerOnly{Bytes(reply.begin(), reply.begin() + 20), 0};
    headerOnly.Data[0] = 20;
    Frame claimsEight = RegistrationReply(); // all its bytes arrive; its header says 8
    claimsEight.Data[0] = 8;
    const std::vector<OpenFailure> cases = {
        {"family NACK", {ErrorReply()}, "receive error during family request", 1},
        {"short family reply", {shortReply}, "invalid message during family request", 1},
        {"family reply longer than received", {overlong}, "invalid message during family request", 1},
        {"second attribute not the id",
         {FamilyReply(kFamilyId, 6)},
         "invalid message during family request",
         1},
        {"family reply without attributes", {headerOnly}, "invalid message during family request", 1},
        {"registration NACK", {FamilyReply(), ErrorReply()}, "receive error during registration", 2},
        // Its line is rate-limited (see below): only the refusal is checked here.
        {"family reply from another process", {foreignReply}, "", 1},
        {"short registration reply", {FamilyReply(), shortReply}, "invalid message during registration", 2},
        {"registration reply claiming under 16 bytes",
         {FamilyReply(), claimsEight},
         "invalid message during registration",
         2},
    };
    for (const OpenFailure &test : cases) {
        SCOPED_TRACE(test.Name);
        ClearTraceLog();
        // The fake keeps the requests of all earlier cases, so each case counts only those added
        // after this point.
        size_t before = m_Kernel.Requests().size();
        m_Kernel.ScriptSocket(test.Replies);
        // A start value other than QV_PORT_CLOSED shows that a failed open overwrites the caller's
        // handle.
        int handle = 5;
        EXPECT_EQ(QvPortOpen(&handle, 1, 0, 0, 0), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(handle, QV_PORT_CLOSED);
        EXPECT_TRUE(m_Kernel.Open.empty());
        EXPECT_TRUE(test.Message.empty() || Logged(test.Message)) << TraceLog();
        EXPECT_EQ(m_Kernel.Requests().size() - before, test.Requests);
    }
}

TEST_F(KernelPortTest, SocketBindAndBufferFailuresFailTheOpen)
{
    int handle = 0;
    // Each fault is cleared before the next is set, so every open gets one step further: socket,
    // bind, then the socket options. ERRNO 1 is EPERM and 98 is EADDRINUSE on Linux.
    m_Kernel.SocketError = EPERM;
    EXPECT_EQ(QvPortOpen(&handle, 1, 0, 0, 0), STATUS_UNSUCCESSFUL);
    EXPECT_NE(TraceLog().find("netlink socket() failed: ERRNO=1"), std::string::npos) << TraceLog();
    m_Kernel.SocketError = 0;

    m_Kernel.BindError = EADDRINUSE;
    EXPECT_EQ(QvPortOpen(&handle, 1, 0, 0, 0), STATUS_UNSUCCESSFUL);
    EXPECT_NE(TraceLog().find("netlink bind() failed: ERRNO=98"), std::string::npos) << TraceLog();
    m_Kernel.BindError = 0;

    m_Kernel.SockOptError = EPERM;
    // Both replies are scripted, so the refused socket option is the only thing that can fail this
    // open.
    m_Kernel.ScriptSocket({FamilyReply(), RegistrationReply()});
    EXPECT_EQ(QvPortOpen(&handle, 1, 0, 0, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(handle, QV_PORT_CLOSED);
    EXPECT_TRUE(m_Kernel.Open.empty());
}

TEST_F(KernelPortTest, ASilentKernelTimesTheRegistrationOutAfterOneSecond)
{
    // Only the family request gets an answer. The wait for the second reply ends with ERRNO 11,
    // EAGAIN, which a receive time-out gives; the test does not measure how long it took.
    m_Kernel.ScriptSocket({FamilyReply()});
    int handle = 0;
    EXPECT_EQ(QvPortOpen(&handle, 1, 0, 0, 0), STATUS_UNSUCCESSFUL);
    EXPECT_NE(TraceLog().find("netlink recv() failed during registration: ERRNO=11"), std::string::npos)
        << TraceLog();
}

TEST_F(KernelPortTest, ReceiveCopiesTheMessageAndItsId)
{
    int handle = OpenRegistered();
    const Bytes payload = ExitPayload(1, 2, 3);
    MessageFrameOptions noId;
    noId.Id = false;
    m_Kernel.Deliver(MessageFrame(payload));
    m_Kernel.Deliver(MessageFrame(payload, noId));
    // The ids follow the order of delivery: 7 from the first frame, then all ones, the value
    // reported when a frame carries no id.
    for (uint64_t expectedId : {uint64_t(7), uint64_t(-1)}) {
        // Reserved starts as 0xAB to show that the receive fills in length and buffer and leaves
        // this field alone.
        QvKernelMessage message = {0xAB, 0, nullptr};
        uint64_t id = 0;
        ASSERT_EQ(QvPortReceiveMessage(handle, 1000, &message, &id), STATUS_SUCCESS);
        EXPECT_EQ(id, expectedId);
        EXPECT_EQ(message.Reserved, 0xABu);
        ASSERT_EQ(message.Length, payload.size());
        EXPECT_EQ(Bytes(message.Buffer, message.Buffer + message.Length), payload);
        QvPortFreeMessage(handle, &message);
    }
    QvPortClose(handle);
}

TEST_F(KernelPortTest, ATimeOutAllocatesNothing)
{
    int handle = OpenRegistered();
    QvKernelMessage message = {0, 0, nullptr};
    uint64_t id = 0;
    ClearTraceLog();
    EXPECT_EQ(QvPortReceiveMessage(handle, 20, &message, &id), STATUS_TIMEOUT);
    EXPECT_EQ(message.Buffer, nullptr);
    EXPECT_EQ(TraceLog(), "") << "a time-out is not a failure";
    QvPortClose(handle);
}

TEST_F(KernelPortTest, AReceiveWaitsForAFrameThatComesLater)
{
    int handle = OpenRegistered();
    const Bytes payload = ExitPayload(4, 5, 6);
    ClearTraceLog();
    // The delay lets the receive find an empty queue first, and the 5000 ms time-out leaves ample
    // room for the frame to come.
    std::thread kernel([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_Kernel.Deliver(MessageFrame(payload));
    });
    QvKernelMessage message = {0, 0, nullptr};
    uint64_t id = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(QvPortReceiveMessage(handle, 5000, &message, &id), STATUS_SUCCESS);
    // 8103 announces the wait.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ByRelease<std::string>("", "recv...\n"));
    // The join comes before any ASSERT: an early return with the thread still joinable would end
    // the whole process through std::terminate.
    kernel.join();
    ASSERT_NE(message.Buffer, nullptr);
    EXPECT_EQ(Bytes(message.Buffer, message.Buffer + message.Length), payload);
    EXPECT_EQ(TraceLog(), "") << "an empty queue is not a failure";
    QvPortFreeMessage(handle, &message);
    QvPortClose(handle);
}

// The port keeps a freed buffer for the next receive: messages held at once still have buffers
// of their own, and nothing is left once the port is closed.
TEST_F(KernelPortTest, MessagesHeldTogetherKeepTheirOwnBuffersAndCloseFreesTheKeptOne)
{
    // Counting starts before the port opens, so no buffer of this tag escapes the balance checked
    // after the close.
    PoolTagCounts::Watch(POOL_TAG_KERNEL_MESSAGE);
    int handle = OpenRegistered();
    const Bytes first = ExitPayload(1, 1, 1), second = ExitPayload(2, 2, 2), third = ExitPayload(3, 3, 3);
    for (const Bytes *payload : {&first, &second, &third}) {
        m_Kernel.Deliver(MessageFrame(*payload));
    }
    QvKernelMessage a = {0, 0, nullptr}, b = {0, 0, nullptr}, c = {0, 0, nullptr};
    uint64_t id = 0;
    ASSERT_EQ(QvPortReceiveMessage(handle, 1000, &a, &id), STATUS_SUCCESS);
    // Freeing the first message leaves a spare that the second may reuse. The third arrives while
    // the second is still held, so it needs a buffer of its own; sharing one would overwrite the
    // second's bytes.
    QvPortFreeMessage(handle, &a);
    ASSERT_EQ(QvPortReceiveMessage(handle, 1000, &b, &id), STATUS_SUCCESS);
    ASSERT_EQ(QvPortReceiveMessage(handle, 1000, &c, &id), STATUS_SUCCESS);
    EXPECT_NE(b.Buffer, c.Buffer);
    EXPECT_EQ(Bytes(b.Buffer, b.Buffer + b.Length), second);
    EXPECT_EQ(Bytes(c.Buffer, c.Buffer + c.Length), third);
    QvPortFreeMessage(handle, &b);
    QvPortFreeMessage(handle, &c);
    // A receive that times out must also give its buffer back, or the count after the close would
    // not be 0.
    EXPECT_EQ(QvPortReceiveMessage(handle, 20, &a, &id), STATUS_TIMEOUT);
    QvPortClose(handle);
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_KERNEL_MESSAGE), 0);
    PoolTagCounts::Reset();
}

// Without a buffer nothing is received: the frame waits for the next receive.
TEST_F(KernelPortTest, WithoutABufferTheReceiveFailsAndTheFrameStaysQueued)
{
    int handle = OpenRegistered();
    const Bytes payload = ExitPayload(7, 8, 9);
    m_Kernel.Deliver(MessageFrame(payload));
    QvKernelMessage message = {0, 0, nullptr};
    uint64_t id = 0;
    // The fault bites because no earlier receive on this new port has left a spare buffer; with
    // one kept, no allocation would be needed.
    PoolFaults::FailTag(POOL_TAG_KERNEL_MESSAGE);
    EXPECT_EQ(QvPortReceiveMessage(handle, 1000, &message, &id), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    EXPECT_EQ(message.Buffer, nullptr);
    ASSERT_EQ(QvPortReceiveMessage(handle, 1000, &message, &id), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(message.Buffer, message.Buffer + message.Length), payload);
    QvPortFreeMessage(handle, &message);
    QvPortClose(handle);
}

// A frame to deliver and the log text its refusal must leave; an empty Message skips that check.
struct ReceiveFailure {
    const char *Name;
    Frame Sent;
    std::string Message;
};

TEST_F(KernelPortTest, AFrameTheKernelLinkCannotUseIsDroppedWithItsMessage)
{
    const Bytes payload = ExitPayload(1, 2, 3);
    MessageFrameOptions noLength, noBuffer, overAnnounced;
    noLength.Length = false;
    noBuffer.Buffer = false;
    // The exit payload is 20 bytes, so this frame announces 21 and carries 20. A frame without the
    // buffer attribute is reported as carrying -1.
    overAnnounced.Announced = int64_t(payload.size()) + 1;
    Frame foreign = MessageFrame(payload);
    foreign.Sender = 4321;
    // The two sizes reach different checks. One byte over the maximum, 10514, still fits the
    // receive buffer and is refused for its length; 64 bytes over no longer fits, so the frame
    // arrives cut off and is refused as truncated.
    Frame oversize = MessageFrame(Bytes(NETLINK_UM_MAX_MESSAGE + 64, 1));
    Frame largest = MessageFrame(Bytes(NETLINK_UM_MAX_MESSAGE + 1, 1));
    const std::vector<ReceiveFailure> cases = {
        {"NACK", ErrorReply(), "Error while receiving reply from kernel: NACK Received"},
        {"no length", MessageFrame(payload, noLength), "Missing Morvat message length"},
        {"no buffer", MessageFrame(payload, noBuffer),
         "Malformed Morvat message: 20 bytes announced, -1 carried"},
        {"more announced than carried", MessageFrame(payload, overAnnounced),
         "Malformed Morvat message: 21 bytes announced, 20 carried"},
        {"larger than any kernel message", largest,
         "Malformed Morvat message: 10514 bytes announced, 10514 carried"},
        {"truncated", oversize,
         "Error while receiving reply from kernel: Invalid Message: received=" +
             std::to_string(NETLINK_UM_BUFFER_SIZE) +
             ", nl_response_msg.n=" + std::to_string(oversize.Data.size())},
        {"foreign sender (its line is rate-limited)", foreign, ""},
    };
    // Each receive takes the port's one message buffer and gives it back, also when it fails.
    ASSERT_TRUE(PoolTagCounts::Watch(POOL_TAG_KERNEL_MESSAGE));
    int handle = OpenRegistered();
    for (const ReceiveFailure &test : cases) {
        SCOPED_TRACE(test.Name);
        ClearTraceLog();
        m_Kernel.Deliver(test.Sent);
        QvKernelMessage message = {0, 0, nullptr};
        uint64_t id = 0;
        EXPECT_EQ(QvPortReceiveMessage(handle, 1000, &message, &id), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(message.Buffer, nullptr);
        EXPECT_TRUE(test.Message.empty() || Logged(test.Message)) << TraceLog();
        // The first case allocates the buffer and the later ones reuse it, so the count stays at
        // 1; a failure path that lost its buffer would make it 2 in the next case.
        EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_KERNEL_MESSAGE), 1) << "only the spare buffer is kept";
    }
    // The port goes on receiving after each.
    m_Kernel.Deliver(MessageFrame(payload));
    QvKernelMessage message = {0, 0, nullptr};
    uint64_t id = 0;
    ASSERT_EQ(QvPortReceiveMessage(handle, 1000, &message, &id), STATUS_SUCCESS);
    QvPortFreeMessage(handle, &message);
    QvPortClose(handle);
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_KERNEL_MESSAGE), 0) << "a message buffer outlived the port";
    PoolTagCounts::Reset();
}

TEST_F(KernelPortTest, ForeignFramesAreLoggedAtMostOncePerSecond)
{
    int handle = OpenRegistered();
    Frame foreign = MessageFrame(ExitPayload(1, 2, 3));
    foreign.Sender = 99;
    // A foreign frame is not skipped in favour of the next one: it uses up the receive and makes
    // it fail, so each call here needs just one frame.
    auto receiveForeign = [&] {
        m_Kernel.Deliver(foreign);
        QvKernelMessage message = {0, 0, nullptr};
        uint64_t id = 0;
        EXPECT_EQ(QvPortReceiveMessage(handle, 1000, &message, &id), STATUS_UNSUCCESSFUL);
    };
    // Longer than the one-second limit, so a line logged by an earlier test cannot suppress the
    // first one here.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a fresh second
    for (int i = 0; i < 5; i++) {
        receiveForeign();
    }
    // Five frames give one line. The first is logged with a count of 0 and the other four are only
    // counted; the sixth, sent after the pause, reports those 4.
    EXPECT_EQ(TraceLog(),
              "Dropped a message from netlink port 99, not the kernel (0 more since the last line)\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ClearTraceLog();
    receiveForeign();
    EXPECT_TRUE(Logged("Dropped a message from netlink port 99, not the kernel (4 more since the last line)"))
        << TraceLog();
    QvPortClose(handle);
}

class KernelPortHostTest : public TraceLogTest {};

TEST_F(KernelPortHostTest, OnAKernelWithoutTheModuleTheFamilyRequestIsRefused)
{
    int handle = 0;
    EXPECT_EQ(QvPortOpen(&handle, 1, 0, 0, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(handle, QV_PORT_CLOSED);
    EXPECT_TRUE(Logged("receive error during family request")) << TraceLog();
}

// The kernel's own netlink socket with nothing queued: the receive that does not wait reports an
// empty queue, not a failure; the waiting one gives up after its time-out.
TEST_F(KernelPortHostTest, AnEmptyKernelSocketIsNotAFailure)
{
    // This socket is bound but never registered, so no message is sent to it. Receive and close
    // take the bare descriptor just as they take one from QvPortOpen.
    int descriptor = netlink_um_make_and_bind_socket();
    ASSERT_GE(descriptor, 0) << TraceLog();
    uint8_t buffer[64];
    uint64_t id = 0;
    uint32_t length = 0;
    // The result 1 stands for an empty queue, and the trace log must stay empty too.
    EXPECT_EQ(netlink_um_recv_queued_morvat(descriptor, &id, buffer, &length), 1);
    EXPECT_EQ(TraceLog(), "");
    QvKernelMessage message = {0, 0, nullptr};
    EXPECT_EQ(QvPortReceiveMessage(descriptor, 20, &message, &id), STATUS_TIMEOUT);
    EXPECT_EQ(message.Buffer, nullptr);
    EXPECT_EQ(TraceLog(), "");
    QvPortClose(descriptor);
}

} // namespace
} // namespace KernelLinkTest
