// The kernel link's test bed: a fake kernel behind the netlink socket seam (each socket the agent
// opens is one end of an AF_UNIX datagram pair whose other end the test scripts), builders of
// generic-netlink frames and kernel-message payloads from the shared layouts, the stand-in bus
// over ConfigZero's event types keeping what is thrown on it, and a Uid service whose answers show
// which field and id they were asked for.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "EventManifest.h"
#include "EventRecordSource.h"
#include "IEvent.h"
#include "StandInBus.h"
#include "UidState.h"
#include "kernel_message.h"
#include "netlink_um.h"

namespace KernelLinkTest {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kFamilyId = 0x1D;

// One frame as the fake kernel delivers it: the bytes and the sender's port id (0: the kernel).
struct Frame {
    Bytes Data;
    uint32_t Sender = 0;
};

// Frames: a family reply carrying the id in its second attribute (or another attribute there),
// a registration reply, an error reply, a kernel message with its three attributes (each can be
// left out; the announced length can differ from the payload's), and raw header-only frames.
Frame FamilyReply(uint16_t familyId = kFamilyId, uint16_t secondType = 1);
Frame RegistrationReply();
Frame ErrorReply(uint16_t type = 2);
struct MessageFrameOptions {
    bool Id = true;
    bool Length = true;
    bool Buffer = true;
    int64_t Announced = -1; // -1: the payload's length
    uint64_t MessageId = 7;
};
Frame MessageFrame(const Bytes &payload, const MessageFrameOptions &options = {});

// The agent's requests as the Part's tables lay them out, for comparison with what was sent.
Bytes ExpectedFamilyRequest();
Bytes ExpectedRegistration(uint16_t familyId);

class FakeKernel : public NetlinkSocketCalls {
public:
    FakeKernel();
    ~FakeKernel() override;

    // Replies and messages for the next socket the agent opens, in order; a later call adds a
    // batch for the socket after it.
    void ScriptSocket(std::vector<Frame> frames);
    // Delivers a frame to the socket open now.
    void Deliver(const Frame &frame);
    // The same without waiting for room: false when the socket's queue is full.
    bool TryDeliver(const Frame &frame);
    // Every request the agent sent, in order.
    std::vector<Bytes> Requests();

    int Socket(int domain, int type, int protocol) override;
    int Bind(int descriptor, const sockaddr *address, socklen_t length) override;
    ssize_t SendTo(int descriptor, const void *data, size_t length, int flags, const sockaddr *address,
                   socklen_t addressLength) override;
    ssize_t RecvFrom(int descriptor, void *buffer, size_t length, int flags, sockaddr *address,
                     socklen_t *addressLength) override;
    int Close(int descriptor) override;
    int SetSockOpt(int descriptor, int level, int name, const void *value, socklen_t length) override;

    int SocketError = 0;  // errno for socket()
    int BindError = 0;    // errno for bind()
    int SockOptError = 0; // errno for the receive buffer
    int ReceiveBuffer = 0;
    int Sockets = 0;
    std::set<int> Open;

private:
    void DrainRequests();
    ssize_t Send(const Frame &frame, int flags);

    std::mutex m_Lock;
    std::deque<std::vector<Frame>> m_Script;
    int m_Peer = -1;
    std::vector<Bytes> m_Requests;
};

// Kernel-message payloads built from the shared layouts; lengths follow the texts unless set.
struct ExecPayload {
    ExecPayload();
    Bytes Build() const;

    ExecMessage Header{};
    std::string Path = "/usr/bin/true";
    std::string Arguments = "true --version";
    std::string Environment = "LD_PRELOAD=/lib/x.so";
    std::string Tty = "pts/0";
    bool TerminatePath = true, TerminateArguments = true, TerminateEnvironment = true, TerminateTty = true;
    bool KeepLengths = false; // leave the header's lengths as set
};
Bytes ExitPayload(uint64_t timeNs, uint32_t execId, uint32_t pid);
Bytes CriticalFilePayload(uint32_t type, const std::string &path, bool terminate = true);

// One message of each kind the link publishes events for (exec, blocked exec, exit, critical-file
// write), with the ids of the events it yields in order.
struct MessageKind {
    const char *Name;
    Bytes Payload;
    std::vector<uint32_t> Events;
};
std::vector<MessageKind> EveryMessageKind();

// The unique id the fake Uid service gives an id asked for under a field.
inline constexpr uint64_t FakeUid(uint32_t fieldId, uint64_t id)
{
    return (uint64_t(fieldId) << 32) | id;
}

class FakeUidState : public Implements<UidState> {
public:
    STATUS GetUidForId(uint16_t fieldId, uint32_t eventId, uint64_t id, uint64_t *uid) override;
    STATUS GetIdForUid(uint16_t, uint64_t, UidLookup *) override { return STATUS_NOT_IMPLEMENTED; }
    STATUS PropagateUid(uint16_t fieldId, uint32_t eventId, uint64_t parentId, uint64_t id,
                        uint64_t *uid) override;
    STATUS AcceptUid(uint16_t, uint32_t, uint64_t, uint64_t *) override { return STATUS_NOT_IMPLEMENTED; }

    // Back to the answers of a new instance.
    void Reset()
    {
        FailField = 0;
        PropagateStatus = STATUS_SUCCESS;
        TreeUid = 0x7777;
        Calls.clear();
    }

    bool Record = true;     // keep Calls
    uint16_t FailField = 0; // GetUidForId of this field fails with 0xC0000001
    STATUS PropagateStatus = STATUS_SUCCESS;
    uint64_t TreeUid = 0x7777;
    std::vector<std::string> Calls; // "get <field> <event> <id>", "propagate <parent> <id>"
};

// One kept throw.
using Thrown = StandInBus::Thrown;

// ConfigZero's fields and event types as a configuration source.
Json ConfigZeroEventsSource();

// Hands the event to the actor as the bus dispatches it (with the route value), drops the caller's
// reference to the event, and returns what the actor threw meanwhile and the bus kept.
std::vector<Thrown> Deliver(StandInBus &bus, IActor *actor, IEvent *event, ULONG route = 0);

// Field readers.
std::u16string TextField(IEvent *event, uint32_t fieldId);
Bytes BufferField(IEvent *event, uint32_t fieldId);
template <class T> T ScalarField(IEvent *event, uint32_t fieldId)
{
    const void *value = event->GetFieldPointer(fieldId);
    T result{};
    if (value != nullptr) {
        std::memcpy(&result, value, sizeof(result));
    }
    return result;
}

} // namespace KernelLinkTest

#include "HostServices.h"
#include "IErrorManager.h"
#include "TestComponentManager.h"
#include "TraceLogTest.h"

namespace KernelLinkTest {

struct ReportedError {
    uint32_t Facility;
    STATUS Status;
    uint32_t Line;
    uint64_t Parameter1;
};

class RecordingErrors : public Implements<IErrorManager> {
public:
    uint32_t ReportError(uint32_t facility, STATUS status, uint32_t, uint32_t line, uint64_t parameter1,
                         uint64_t, uint64_t) override;
    void LogError(uint32_t, uint32_t, const char *, ...) override {}
    void LogErrorV(uint32_t, uint32_t, const char *, va_list) override {}
    STATUS SetConfiguration(const void *, size_t) override { return STATUS_SUCCESS; }

    std::vector<ReportedError> Reports();

private:
    std::mutex m_Lock;
    std::vector<ReportedError> m_Reports;
};

// The host as the kernel link meets it in the agent, for the life of the object: a component
// manager that makes event records, the stand-in bus (keeping throws) as the current bus (none
// while HasBus is false) and the error manager.
class KernelLinkServices {
public:
    KernelLinkServices();
    ~KernelLinkServices();
    KernelLinkServices(const KernelLinkServices &) = delete;
    KernelLinkServices &operator=(const KernelLinkServices &) = delete;

    static bool HasBus;
    StandInBus Bus{ConfigZeroEventsSource()};
    FakeUidState Uid;
    RecordingErrors Errors;
    TestComponentManager *Components;
};

class KernelLinkFixture : public TraceLogTest {
protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        m_Link.emplace();
    }
    void TearDown() override
    {
        m_Link.reset();
        TraceLogTest::TearDown();
    }

    std::optional<KernelLinkServices> m_Link;
};

} // namespace KernelLinkTest
