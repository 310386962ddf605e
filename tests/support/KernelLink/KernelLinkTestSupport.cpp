/*
 * Builds netlink frames and kernel-message payloads byte by byte, and plays the kernel's side of
 * the agent's socket. A frame starts from Headers, gains attributes and gets its length from
 * Finish; FakeKernel then sends it over a socket pair with the sender's port id in front, which
 * RecvFrom strips and turns into a netlink address. What the agent sends comes back unprefixed and
 * collects in the request list. KernelLinkServices installs process-wide callbacks that reach the
 * current instance through one static pointer, so only one may live at a time.
 */
#include "KernelLinkTestSupport.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KernelEventThrowers.h"

namespace KernelLinkTest {
namespace {
void PutBytes(Bytes &out, const void *data, size_t size)
{
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (size != 0) {
        const size_t at = out.size();
        out.resize(at + size);
        std::memcpy(out.data() + at, data, size);
    }
}

// Appends the value's own bytes in host order, as netlink headers use; the explicit template
// argument at the calls fixes the field's width.
template <class T> void Put(Bytes &out, T value)
{
    PutBytes(out, &value, sizeof(value));
}

// An attribute with its padding.
void PutAttribute(Bytes &out, uint16_t type, const void *data, size_t size)
{
    // The length covers the 4-byte header and the data but not the padding: a 2-byte family id
    // gives length 6 and takes up 8 bytes. The field has 16 bits, so the data may be at most 65531
    // bytes.
    Put<uint16_t>(out, uint16_t(NLA_HDRLEN + size));
    Put<uint16_t>(out, type);
    PutBytes(out, data, size);
    // Aligning the whole frame's size also aligns the attribute, since the headers before it take
    // 20 bytes, a multiple of four.
    out.resize(NLA_ALIGN(out.size()), 0);
}

// Headers before the attributes: netlink header (length filled in last) and generic header.
Bytes Headers(uint16_t type, uint32_t sequence, uint8_t command, uint8_t version, uint32_t portId)
{
    Bytes out;
    Put<uint32_t>(out, 0);
    Put<uint16_t>(out, type);
    Put<uint16_t>(out, 0);
    Put<uint32_t>(out, sequence);
    Put<uint32_t>(out, portId);
    Put<uint8_t>(out, command);
    Put<uint8_t>(out, version);
    Put<uint16_t>(out, 0);
    return out;
}

// Overwrites the zero that Headers left in the first four bytes with the full size, padding
// included, so it must come after the last attribute.
Bytes Finish(Bytes out)
{
    const auto length = uint32_t(out.size());
    std::memcpy(out.data(), &length, sizeof(length));
    return out;
}
} // namespace

// Sequence 0 and the process id match the header of ExpectedFamilyRequest. Passing another second
// type yields a reply without the family id where it is looked for.
Frame FamilyReply(uint16_t familyId, uint16_t secondType)
{
    Bytes out = Headers(GENL_ID_CTRL, 0, CTRL_CMD_NEWFAMILY, 2, uint32_t(getpid()));
    PutAttribute(out, CTRL_ATTR_FAMILY_NAME, PORT_FAMILY_NAME, sizeof(PORT_FAMILY_NAME));
    PutAttribute(out, secondType, &familyId, sizeof(familyId));
    uint32_t version = 1;
    PutAttribute(out, CTRL_ATTR_VERSION, &version, sizeof(version));
    return {Finish(out), 0};
}

Frame RegistrationReply()
{
    // Sequence 61 is one above the 60 that ExpectedRegistration carries.
    Bytes out = Headers(kFamilyId, 61, PORT_CMD_MESSAGE, 0, 0);
    uint64_t code = 0;
    PutAttribute(out, PORT_ATTR_CODE, &code, sizeof(code));
    PutAttribute(out, PORT_ATTR_TEXT, PORT_REGISTRATION_REPLY_TEXT, sizeof(PORT_REGISTRATION_REPLY_TEXT));
    return {Finish(out), 0};
}

// Written without Headers because an error message has no generic header: 16 bytes of netlink
// header, 4 of error code and 16 for the echoed header make the fixed 36.
Frame ErrorReply(uint16_t type)
{
    Bytes out;
    Put<uint32_t>(out, 36);
    Put<uint16_t>(out, type);
    Put<uint16_t>(out, 0);
    Put<uint32_t>(out, 0);
    Put<uint32_t>(out, uint32_t(getpid()));
    Put<int32_t>(out, -ENOENT);
    out.resize(36, 0); // the request's header echoed
    return {out, 0};
}

Frame MessageFrame(const Bytes &payload, const MessageFrameOptions &options)
{
    Bytes out = Headers(kFamilyId, 1, PORT_CMD_MESSAGE, 0, 0);
    if (options.Id) {
        PutAttribute(out, PORT_ATTR_MESSAGE_ID, &options.MessageId, sizeof(options.MessageId));
    }
    if (options.Length) {
        // Only the announced number changes, not the data: a 10-byte payload with Announced 5 says
        // 5 while the buffer attribute still carries 10 bytes. Zero counts as a set value.
        auto length = uint32_t(options.Announced >= 0 ? options.Announced : int64_t(payload.size()));
        PutAttribute(out, PORT_ATTR_MESSAGE_LENGTH, &length, sizeof(length));
    }
    if (options.Buffer) {
        PutAttribute(out, PORT_ATTR_MESSAGE_BUFFER, payload.data(), payload.size());
    }
    return {Finish(out), 0};
}

Bytes ExpectedFamilyRequest()
{
    // 16-byte header, 4-byte generic header, one 16-byte attribute: 36 bytes.
    Bytes out;
    Put<uint32_t>(out, 36);
    // Type 16 is the generic-netlink controller and flag 1 marks a request.
    Put<uint16_t>(out, 16);
    Put<uint16_t>(out, 1);
    Put<uint32_t>(out, 0);
    Put<uint32_t>(out, uint32_t(getpid()));
    PutBytes(out, "\x03\x01\x00\x00", 4);
    // Attribute length 16 (4 of header, 12 of name with its terminator), type 2, the family name.
    PutBytes(out, "\x10\x00\x02\x00", 4);
    PutBytes(out, "VELDMARK_NL\0", 12);
    return out;
}

Bytes ExpectedRegistration(uint16_t familyId)
{
    Bytes out;
    // 16 + 4 + 36: the one attribute holds 4 bytes of header and the 32 bytes of text, so it needs
    // no padding.
    Put<uint32_t>(out, 56);
    Put<uint16_t>(out, familyId);
    Put<uint16_t>(out, 1);
    Put<uint32_t>(out, 60);
    Put<uint32_t>(out, uint32_t(getpid()));
    PutBytes(out, "\x01\x00\x00\x00", 4);
    PutBytes(out, "\x24\x00\x01\x00", 4);
    PutBytes(out, "Register message from userspace\0", 32);
    return out;
}

FakeKernel::FakeKernel()
{
    SetNetlinkSocketCalls(this);
}

FakeKernel::~FakeKernel()
{
    // The seam is cleared first, so no later call reaches this object. Then the agent's ends that
    // were never closed through Close go, and last the test's end. No lock is taken, so threads
    // using the sockets must have finished.
    SetNetlinkSocketCalls(nullptr);
    for (int descriptor : Open) {
        close(descriptor);
    }
    if (m_Peer >= 0) {
        close(m_Peer);
    }
}

void FakeKernel::ScriptSocket(std::vector<Frame> frames)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    // One batch serves one socket; a socket opened when no batch is left starts with an empty
    // queue.
    m_Script.push_back(std::move(frames));
}

ssize_t FakeKernel::Send(const Frame &frame, int flags)
{
    // The sender's port id travels in front of the frame.
    Bytes datagram;
    Put<uint32_t>(datagram, frame.Sender);
    PutBytes(datagram, frame.Data.data(), frame.Data.size());
    int peer;
    {
        // The lock covers only the read of the descriptor. A send without MSG_DONTWAIT can block
        // on a full queue, and holding the lock meanwhile would stall Close and Requests.
        std::lock_guard<std::mutex> guard(m_Lock);
        peer = m_Peer;
    }
    return send(peer, datagram.data(), datagram.size(), flags);
}

void FakeKernel::Deliver(const Frame &frame)
{
    // The expected count includes the 4-byte port id, so a 20-byte frame must send 24. A failed
    // assertion returns from this method only; the caller runs on.
    ASSERT_EQ(Send(frame, 0), ssize_t(frame.Data.size() + sizeof(uint32_t))) << strerror(errno);
}

bool FakeKernel::TryDeliver(const Frame &frame)
{
    return Send(frame, MSG_DONTWAIT) > 0;
}

std::vector<Bytes> FakeKernel::Requests()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    DrainRequests();
    return m_Requests;
}

// The caller holds m_Lock. Reads without waiting until recv fails, which is how an emptied queue
// ends the loop; requests pile up across sockets and are not cleared.
void FakeKernel::DrainRequests()
{
    if (m_Peer < 0) {
        return;
    }
    uint8_t buffer[65536];
    for (;;) {
        ssize_t received = recv(m_Peer, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (received < 0) {
            return;
        }
        m_Requests.emplace_back(buffer, buffer + received);
    }
}

int FakeKernel::Socket(int domain, int type, int protocol)
{
    EXPECT_EQ(domain, AF_NETLINK);
    // Close-on-exec: the socket must not reach a program the agent execs.
    EXPECT_EQ(type, SOCK_RAW | SOCK_CLOEXEC);
    EXPECT_EQ(protocol, NETLINK_GENERIC);
    // Checked before anything is created, so a scripted failure neither counts in Sockets nor uses
    // up a batch.
    if (SocketError != 0) {
        errno = SocketError;
        return -1;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) {
        return -1;
    }
    // Room for a burst of large frames.
    int bytes = 4 << 20;
    // The result is ignored: forcing the size needs a privilege, and without it the socket keeps
    // its default buffer.
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes));
    std::vector<Frame> frames;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        // Requests still queued on the previous socket's peer would be lost when it is closed
        // below.
        DrainRequests();
        if (m_Peer >= 0) {
            close(m_Peer);
        }
        m_Peer = pair[1];
        Sockets++;
        Open.insert(pair[0]);
        if (!m_Script.empty()) {
            frames = std::move(m_Script.front());
            m_Script.pop_front();
        }
    }
    // Outside the lock, because Send takes the same non-recursive mutex. The agent doesn't have
    // the descriptor yet and can't read, so a batch must fit in the queue or this blocks.
    for (const auto &frame : frames) {
        Deliver(frame);
    }
    return pair[0];
}

// Nothing is really bound, as the pair is already connected. Port id 0 leaves the choice to the
// kernel, and no multicast group may be joined.
int FakeKernel::Bind(int, const sockaddr *address, socklen_t length)
{
    const auto *local = reinterpret_cast<const sockaddr_nl *>(address);
    EXPECT_EQ(length, sizeof(sockaddr_nl));
    EXPECT_EQ(local->nl_family, AF_NETLINK);
    EXPECT_EQ(local->nl_pid, 0u);
    EXPECT_EQ(local->nl_groups, 0u);
    if (BindError != 0) {
        errno = BindError;
        return -1;
    }
    return 0;
}

ssize_t FakeKernel::SendTo(int descriptor, const void *data, size_t length, int flags,
                           const sockaddr *address, socklen_t addressLength)
{
    const auto *kernel = reinterpret_cast<const sockaddr_nl *>(address);
    EXPECT_EQ(addressLength, sizeof(sockaddr_nl));
    EXPECT_EQ(kernel->nl_family, AF_NETLINK);
    EXPECT_EQ(kernel->nl_pid, 0u);
    // The address is only checked and then dropped, since the socket pair already has its
    // destination.
    return send(descriptor, data, length, flags);
}

ssize_t FakeKernel::RecvFrom(int descriptor, void *buffer, size_t length, int flags, sockaddr *address,
                             socklen_t *addressLength)
{
    // Four bytes more than the caller's buffer, so that a frame that just fills it isn't cut short
    // by the port id in front.
    Bytes datagram(length + sizeof(uint32_t));
    ssize_t received = recv(descriptor, datagram.data(), datagram.size(), flags);
    // A failure passes through with recv's errno; a datagram too short for a port id reads as 0
    // bytes.
    if (received < ssize_t(sizeof(uint32_t))) {
        return received < 0 ? received : 0;
    }
    sockaddr_nl from = {AF_NETLINK, 0, 0, 0};
    std::memcpy(&from.nl_pid, datagram.data(), sizeof(uint32_t));
    std::memcpy(address, &from, std::min<size_t>(*addressLength, sizeof(from)));
    *addressLength = sizeof(from);
    std::memcpy(buffer, datagram.data() + sizeof(uint32_t), size_t(received) - sizeof(uint32_t));
    return received - ssize_t(sizeof(uint32_t));
}

int FakeKernel::Close(int descriptor)
{
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        // Removed before the close: once closed, the number can be reused by a new socket, whose
        // entry would then be erased. The peer stays open, so requests already sent can still be
        // collected.
        Open.erase(descriptor);
    }
    return close(descriptor);
}

int FakeKernel::SetSockOpt(int, int level, int name, const void *value, socklen_t length)
{
    EXPECT_EQ(level, SOL_SOCKET);
    EXPECT_EQ(name, SO_RCVBUFFORCE);
    EXPECT_EQ(length, sizeof(int));
    if (SockOptError != 0) {
        errno = SockOptError;
        return -1;
    }
    // The size is noted for the test to check and not applied to the socket; a scripted error
    // leaves the old value.
    std::memcpy(&ReceiveBuffer, value, sizeof(int));
    return 0;
}

ExecPayload::ExecPayload()
{
    // The ids all differ, so a field read from the wrong place shows up in a comparison. The
    // hashes count up from different starts: Md5[1] is 0xA1, Sha256[1] is 0x51.
    Header.Type = KERNEL_MESSAGE_EXEC;
    Header.Uid = 1000;
    Header.Gid = 1001;
    Header.Suid = 1002;
    Header.Sgid = 1003;
    Header.Euid = 1004;
    Header.Egid = 1005;
    Header.Time = 1700000000123456789ull;
    Header.ExecId = 41;
    Header.ParentExecId = 40;
    Header.ProcessGroupExecId = 39;
    Header.SessionRootExecId = 38;
    Header.Tgid = 4242;
    Header.ParentTgid = 4241;
    for (uint8_t i = 0; i < KERNEL_MESSAGE_MD5_SIZE; i++) {
        Header.Md5[i] = uint8_t(0xA0 + i);
    }
    for (uint8_t i = 0; i < KERNEL_MESSAGE_SHA256_SIZE; i++) {
        Header.Sha256[i] = uint8_t(0x50 + i);
    }
}

Bytes ExecPayload::Build() const
{
    // Lengths are filled into a copy, so Build can be repeated after the texts change.
    ExecMessage header = Header;
    auto text = [](const std::string &value, bool terminate) {
        Bytes bytes(value.begin(), value.end());
        // An empty text gets no terminator and so has length 0, while "pts/0" becomes 6 bytes.
        if (terminate && !value.empty()) {
            bytes.push_back(0);
        }
        return bytes;
    };
    Bytes path = text(Path, TerminatePath);
    Bytes arguments = text(Arguments, TerminateArguments);
    Bytes environment = text(Environment, TerminateEnvironment);
    Bytes tty = text(Tty, TerminateTty);
    if (!KeepLengths) {
        header.PathLength = path.size();
        header.ArgumentsLength = arguments.size();
        header.EnvironmentLength = environment.size();
        header.TtyLength = tty.size();
    }
    Bytes out;
    PutBytes(out, &header, sizeof(header));
    // The texts follow the header in this order without padding, so only the lengths tell where
    // each begins.
    for (const Bytes *part : {&path, &arguments, &environment, &tty}) {
        PutBytes(out, part->data(), part->size());
    }
    return out;
}

Bytes ExitPayload(uint64_t timeNs, uint32_t execId, uint32_t pid)
{
    ExitMessage message = {KERNEL_MESSAGE_EXIT, timeNs, execId, pid};
    Bytes out;
    PutBytes(out, &message, sizeof(message));
    return out;
}

Bytes CriticalFilePayload(uint32_t type, const std::string &path, bool terminate)
{
    CriticalFileMessage message{};
    message.Type = type;
    message.Time = 1700000000000000000ull;
    message.ExecId = 77;
    // Counts the terminator when there is one: "/etc/shadow" gives 12, or 11 without it.
    message.PathLength = path.size() + (terminate ? 1 : 0);
    message.Tgid = 99;
    message.Mode = 0100644;
    message.Uid = 0;
    message.Gid = 42;
    Bytes out;
    PutBytes(out, &message, sizeof(message));
    PutBytes(out, path.data(), path.size());
    if (terminate) {
        out.push_back(0);
    }
    return out;
}

STATUS FakeUidState::GetUidForId(uint16_t fieldId, uint32_t eventId, uint64_t id, uint64_t *uid)
{
    // Recorded before the failure check, so a refused request appears in Calls too. The event id
    // is in hex, the id in decimal.
    if (Record) {
        char call[64];
        snprintf(call, sizeof(call), "get %u %08x %llu", unsigned(fieldId), eventId, (unsigned long long)id);
        Calls.push_back(call);
    }
    // Leaves *uid untouched. Otherwise the answer packs both inputs: field 2 with id 41 gives
    // 0x0000000200000029.
    if (fieldId == FailField) {
        return STATUS_UNSUCCESSFUL;
    }
    *uid = FakeUid(fieldId, id);
    return STATUS_SUCCESS;
}

STATUS FakeUidState::PropagateUid(uint16_t fieldId, uint32_t eventId, uint64_t parentId, uint64_t id,
                                  uint64_t *uid)
{
    if (Record) {
        char call[96];
        // Unlike in GetUidForId, the ids are written in hex.
        snprintf(call, sizeof(call), "propagate %u %08x %llx %llx", unsigned(fieldId), eventId,
                 (unsigned long long)parentId, (unsigned long long)id);
        Calls.push_back(call);
    }
    *uid = TreeUid;
    // TreeUid is stored even when the status returned is a failure.
    return PropagateStatus;
}

std::vector<MessageKind> EveryMessageKind()
{
    ExecPayload blocked;
    // Differs from the plain exec only in type and block reason; texts and ids stay the same.
    blocked.Header.Type = KERNEL_MESSAGE_EXEC_BLOCKED;
    blocked.Header.BlockReason = EXEC_BLOCK_SHA256_MODULE_TAG;
    return {
        {"exec", ExecPayload().Build(), {EVENT_CREATE_PROCESS, EVENT_IMAGE_HASH}},
        {"blocked exec",
         blocked.Build(),
         {EVENT_MODULE_BLOCKED, EVENT_MODULE_BLOCKED_WITH_PATTERN_ID, EVENT_PROCESS_BLOCKED,
          EVENT_IDENTIFY_BEHAVIOR}},
        {"exit", ExitPayload(1700000000123456789ull, 41, 4242), {EVENT_TERMINATE_PROCESS}},
        {"critical file",
         CriticalFilePayload(KERNEL_MESSAGE_FILE_WRITTEN, "/etc/shadow"),
         {EVENT_CRITICAL_FILE_WRITTEN}},
    };
}

Json ConfigZeroEventsSource()
{
    std::ifstream in(CONFIG_ZERO_EVENTS);
    Json events = Json::parse(in);
    Json source = EventRecordTestSource();
    source["fields"] = events["fields"];
    source["events"] = events["events"];
    source.erase("routes");
    return source;
}

std::vector<Thrown> Deliver(StandInBus &bus, IActor *actor, IEvent *event, ULONG route)
{
    // The bus keeps earlier throws, so this count marks where the new ones start: 3 before and 5
    // after returns the last two.
    const size_t before = bus.ThrownSoFar().size();
    uint8_t scratch[DISPATCH_SCRATCH_SIZE] = {};
    DispatchContext dispatch = {&bus, scratch};
    actor->ProcessEvent(&dispatch, event, route);
    event->Release();
    std::vector<Thrown> thrown = bus.ThrownSoFar();
    return std::vector<Thrown>(thrown.begin() + ptrdiff_t(before), thrown.end());
}

std::u16string TextField(IEvent *event, uint32_t fieldId)
{
    const auto *text = static_cast<const UNICODE_STRING *>(event->GetFieldPointer(fieldId));
    // Length is in bytes, so 8 bytes make 4 characters. The marker keeps an absent field apart
    // from an empty text.
    return text == nullptr ? u"<absent>" : std::u16string(text->Buffer, text->Length / sizeof(char16_t));
}

Bytes BufferField(IEvent *event, uint32_t fieldId)
{
    const auto *buffer = static_cast<const FieldBuffer *>(event->GetFieldPointer(fieldId));
    // An absent field and an empty buffer both come back as an empty vector.
    if (buffer == nullptr) {
        return {};
    }
    const auto *bytes = static_cast<const uint8_t *>(buffer->Data);
    return Bytes(bytes, bytes + buffer->Length);
}

} // namespace KernelLinkTest

#include "PopulateEvent.h"

namespace KernelLinkTest {

bool KernelLinkServices::HasBus = true;
// The installed callbacks capture nothing and find the live instance here when they are called.
static KernelLinkServices *s_Services = nullptr;

uint32_t RecordingErrors::ReportError(uint32_t facility, STATUS status, uint32_t, uint32_t line,
                                      uint64_t parameter1, uint64_t, uint64_t)
{
    // Lets a test read the reports while another thread is still adding to them.
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Reports.push_back({facility, status, line, parameter1});
    return 0;
}

std::vector<ReportedError> RecordingErrors::Reports()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Reports;
}

KernelLinkServices::KernelLinkServices()
{
    s_Services = this;
    // Static, so a test that left it false would otherwise take the bus from the next one.
    HasBus = true;
    Bus.KeepThrows();
    InstallEventBusService([](ComponentContext *, uint32_t interfaceId, void **object) -> STATUS {
        if (!HasBus) {
            *object = nullptr;
            return STATUS_QV_NO_ACTIVE_BUS;
        }
        return s_Services->Bus.QueryInterface(interfaceId, object);
    });
    InstallErrorManagerService(
        [](uint32_t) -> void * { return static_cast<IErrorManager *>(&s_Services->Errors); });
    Components = new TestComponentManager();
    Components->Register(CLSID_PopulateEvent, PopulateEventFactory);
}

KernelLinkServices::~KernelLinkServices()
{
    // Kept events go first, while the component manager and services still stand. The callbacks
    // are removed before s_Services is cleared, because they use it without a null check.
    Bus.ReleaseThrown();
    Components->Release();
    InstallEventBusService(nullptr);
    InstallErrorManagerService(nullptr);
    s_Services = nullptr;
}

} // namespace KernelLinkTest
