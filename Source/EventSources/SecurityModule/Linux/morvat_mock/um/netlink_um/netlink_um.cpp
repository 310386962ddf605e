/*
 * Speaks generic netlink for the agent through one process-wide frame buffer, which holds each
 * request and is then overwritten by the reply. Registration makes two exchanges: the first looks
 * up the family id by name, and the second uses that id as its message type. Receiving checks the
 * sender and the frame's lengths, lets libnl split the attributes, and copies the kernel message
 * out before the next frame can replace it. Socket calls go through a replaceable object. A caller
 * makes the socket, registers on it and then receives.
 */
#include "netlink_um.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <netlink/attr.h>
#include <poll.h>
#include <unistd.h>

#include "DynamicLibraries.h"
#include "Trace.h"
#include "TraceRateLimit.h"

namespace {
constexpr size_t GENL_HEADER_OFFSET = NLMSG_HDRLEN;
// With a 16-byte netlink header and a 4-byte generic-netlink header, attributes start at byte 20.
constexpr size_t ATTRIBUTES_OFFSET = NLMSG_HDRLEN + GENL_HDRLEN;
// A registration receive waits at most this long, so a stopping worker never hangs in it.
constexpr int REGISTRATION_TIMEOUT_MS = 1000;
constexpr uint32_t REGISTRATION_SEQUENCE = 60;
constexpr char REGISTRATION_TEXT[] = "Register message from userspace";

NetlinkSocketCalls g_SystemCalls;
// Never null: SetNetlinkSocketCalls turns a null argument into g_SystemCalls, so callers use it
// unchecked.
NetlinkSocketCalls *g_Calls = &g_SystemCalls;

// Process-wide, used by one thread at a time.
alignas(nlmsghdr) uint8_t g_Buffer[NETLINK_UM_BUFFER_SIZE];
// Written only after a reply passed the checks in TakeFamilyId, so a failed family request leaves
// the previous id in place.
uint16_t g_FamilyId;
// Port id 0 addresses the kernel. The receive paths apply the same rule to the sender's address.
sockaddr_nl g_KernelAddress = {AF_NETLINK, 0, 0, 0};
// One line per second at most for frames that did not come from the kernel.
TraceRateLimit g_ForeignLines(1);

// Indexed by attribute number, so the order must match the PORT_ATTR values. libnl enforces the
// minimum size of the integer types, but NLA_UNSPEC gets no type check, which is why ReceiveMorvat
// compares the message buffer's length itself.
const nla_policy ATTRIBUTE_POLICY[PORT_ATTR_MAX + 1] = {
    {}, {NLA_U64, 0, 0}, {NLA_STRING, 0, 0}, {NLA_U64, 0, 0}, {NLA_U32, 0, 0}, {NLA_UNSPEC, 0, 0},
};

nlmsghdr *Header()
{
    return reinterpret_cast<nlmsghdr *>(g_Buffer);
}

// Lays out one request in the shim buffer: headers and one attribute.
size_t BuildRequest(uint16_t type, uint32_t sequence, uint8_t command, uint8_t version,
                    uint16_t attributeType, const char *text, size_t textBytes)
{
    // Clears what the previous frame left, so the reserved header field and the padding go out as
    // zeros. The caller must keep the headers and text within g_Buffer, as the copy below is not
    // bounded.
    std::memset(g_Buffer, 0, sizeof(g_Buffer));
    const auto attributeLength = uint16_t(NLA_HDRLEN + textBytes);
    nlmsghdr *header = Header();
    // The attribute's own length excludes its padding, while the message length includes it. A
    // 33-byte text gives an attribute length of 37, padded to 40, and a message of 20 + 40 = 60
    // bytes.
    header->nlmsg_len = uint32_t(ATTRIBUTES_OFFSET + NLA_ALIGN(attributeLength));
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST;
    header->nlmsg_seq = sequence;
    header->nlmsg_pid = uint32_t(getpid());
    auto *generic = reinterpret_cast<genlmsghdr *>(g_Buffer + GENL_HEADER_OFFSET);
    generic->cmd = command;
    generic->version = version;
    auto *attribute = reinterpret_cast<nlattr *>(g_Buffer + ATTRIBUTES_OFFSET);
    attribute->nla_len = attributeLength;
    attribute->nla_type = attributeType;
    std::memcpy(g_Buffer + ATTRIBUTES_OFFSET + NLA_HDRLEN, text, textBytes);
    return header->nlmsg_len;
}

// Frames that a local process sent to the agent's port: only the kernel's are read.
void LogForeignFrame(uint32_t portId)
{
    uint32_t suppressed = 0;
    if (g_ForeignLines.Allow(&suppressed)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE,
                 "Dropped a message from netlink port %u, not the kernel (%u more since the last line)",
                 portId, suppressed);
    }
}
// Waits up to timeoutMs for the descriptor to become readable; false with errno set otherwise.
bool WaitReadable(int descriptor, int timeoutMs)
{
    pollfd entry = {descriptor, POLLIN, 0};
    // Calls poll directly and not through g_Calls, so replacement socket calls still need a
    // descriptor that poll can report as readable.
    int ready = poll(&entry, 1, timeoutMs);
    // A timeout is no error to poll and leaves errno alone; setting it gives the caller's log line
    // a meaningful reason.
    if (ready == 0) {
        errno = EAGAIN;
    }
    return ready > 0;
}

// The messages of one exchange of the registration.
struct ExchangeTexts {
    // These are trace format strings, so their placeholders must match the calls in Exchange:
    // SendFailed takes the sent count and errno, RecvFailed takes errno, and the other two take
    // nothing.
    const char *SendFailed;
    const char *RecvFailed;
    const char *Invalid;
    const char *Error;
};

// Sends the request in the shim buffer and receives the reply into it: the reply's byte count,
// or -1 with its failure logged.
ssize_t Exchange(int descriptor, size_t requestLength, const ExchangeTexts &texts)
{
    ssize_t sent =
        g_Calls->SendTo(descriptor, g_Buffer, requestLength, 0,
                        reinterpret_cast<const sockaddr *>(&g_KernelAddress), sizeof(g_KernelAddress));
    // A partial send fails like an error. The cast keeps the comparison signed, so -1 is seen as a
    // mismatch.
    if (sent != ssize_t(requestLength)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, texts.SendFailed, int(sent), errno);
        return -1;
    }
    // Starting at -1 sends a timeout down the same path as a failed receive, with the errno that
    // WaitReadable set.
    ssize_t received = -1;
    sockaddr_nl from = {};
    if (WaitReadable(descriptor, REGISTRATION_TIMEOUT_MS)) {
        socklen_t fromLength = sizeof(from);
        received = g_Calls->RecvFrom(descriptor, g_Buffer, sizeof(g_Buffer), 0,
                                     reinterpret_cast<sockaddr *>(&from), &fromLength);
    }
    if (received < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, texts.RecvFailed, errno);
        return -1;
    }
    // A reply that another process sent could name any family: the registration starts over.
    if (from.nl_pid != 0) {
        LogForeignFrame(from.nl_pid);
        return -1;
    }
    const nlmsghdr *header = Header();
    // The received size is tested first, because after a shorter reply the header would still hold
    // bytes of the request. A reply of 40 bytes claiming 56 is refused, so TakeFamilyId can rely
    // on nlmsg_len lying within the received data.
    if (received < ssize_t(NLMSG_HDRLEN) || header->nlmsg_len < NLMSG_HDRLEN ||
        header->nlmsg_len > size_t(received)) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, texts.Invalid);
        return -1;
    }
    // Netlink also uses this type for acknowledgements, but the requests do not set NLM_F_ACK, so
    // such a reply counts as a failure without its error code being read.
    if (header->nlmsg_type == NLMSG_ERROR) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, texts.Error);
        return -1;
    }
    return received;
}

// The family id from the reply's second attribute; false when the reply has none there.
bool TakeFamilyId()
{
    // Relies on Exchange having checked this length against the bytes received.
    const size_t length = Header()->nlmsg_len;
    size_t offset = ATTRIBUTES_OFFSET;
    if (offset + NLA_HDRLEN > length) {
        return false;
    }
    const auto *first = reinterpret_cast<const nlattr *>(g_Buffer + offset);
    offset += NLA_ALIGN(first->nla_len);
    // A first length below 4 would not move past its own header. With a first length of 11, the
    // second attribute starts at 20 + 12 = 32, and its header and two-byte id need a message of at
    // least 38 bytes.
    if (first->nla_len < NLA_HDRLEN || offset + NLA_HDRLEN + sizeof(uint16_t) > length) {
        return false;
    }
    const auto *second = reinterpret_cast<const nlattr *>(g_Buffer + offset);
    if (second->nla_type != CTRL_ATTR_FAMILY_ID || second->nla_len < NLA_HDRLEN + sizeof(uint16_t)) {
        return false;
    }
    std::memcpy(&g_FamilyId, g_Buffer + offset + NLA_HDRLEN, sizeof(g_FamilyId));
    return true;
}

} // namespace

// The default methods forward straight to the system call and leave its errno in place. An
// override must set errno on failure too: callers log it, and ReceiveMorvat uses it to recognise
// an empty queue.
int NetlinkSocketCalls::Socket(int domain, int type, int protocol)
{
    return socket(domain, type, protocol);
}

int NetlinkSocketCalls::Bind(int descriptor, const sockaddr *address, socklen_t length)
{
    return bind(descriptor, address, length);
}

ssize_t NetlinkSocketCalls::SendTo(int descriptor, const void *data, size_t length, int flags,
                                   const sockaddr *address, socklen_t addressLength)
{
    return sendto(descriptor, data, length, flags, address, addressLength);
}

ssize_t NetlinkSocketCalls::RecvFrom(int descriptor, void *buffer, size_t length, int flags,
                                     sockaddr *address, socklen_t *addressLength)
{
    return recvfrom(descriptor, buffer, length, flags, address, addressLength);
}

int NetlinkSocketCalls::Close(int descriptor)
{
    return close(descriptor);
}

int NetlinkSocketCalls::GetFlags(int descriptor)
{
    return fcntl(descriptor, F_GETFL);
}

int NetlinkSocketCalls::SetFlags(int descriptor, int flags)
{
    return fcntl(descriptor, F_SETFL, flags);
}

int NetlinkSocketCalls::SetSockOpt(int descriptor, int level, int name, const void *value, socklen_t length)
{
    return setsockopt(descriptor, level, name, value, length);
}

NetlinkSocketCalls &GetNetlinkSocketCalls()
{
    return *g_Calls;
}

void SetNetlinkSocketCalls(NetlinkSocketCalls *calls)
{
    // Only the pointer is stored, so the caller keeps ownership and the object must outlive its
    // use here.
    g_Calls = calls != nullptr ? calls : &g_SystemCalls;
}

uint16_t netlink_um_family_id()
{
    return g_FamilyId;
}

int netlink_um_make_and_bind_socket()
{
    int descriptor = g_Calls->Socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (descriptor < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "netlink socket() failed: %!ERRNO!", errno);
        return -1;
    }
    // Port id 0 lets the kernel choose a unique one at bind.
    sockaddr_nl local = {AF_NETLINK, 0, 0, 0};
    if (g_Calls->Bind(descriptor, reinterpret_cast<const sockaddr *>(&local), sizeof(local)) != 0) {
        // Logged before Close, which could change errno.
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "netlink bind() failed: %!ERRNO!", errno);
        g_Calls->Close(descriptor);
        return -1;
    }
    return descriptor;
}

int netlink_um_register_with_kernel(int descriptor)
{
    static constexpr ExchangeTexts family = {"netlink sendto() returned %d during family request: %!ERRNO!",
                                             "netlink recv() failed during family request: %!ERRNO!",
                                             "invalid message during family request",
                                             "receive error during family request"};
    static constexpr ExchangeTexts registration = {
        "netlink sendto() returned %d during registration: %!ERRNO!",
        "netlink recv() failed during registration: %!ERRNO!", "invalid message during registration",
        "receive error during registration"};

    // A family's id is assigned at run time, so it is asked for by name from the controller, whose
    // own id is fixed.
    size_t length = BuildRequest(GENL_ID_CTRL, 0, CTRL_CMD_GETFAMILY, 1, CTRL_ATTR_FAMILY_NAME,
                                 PORT_FAMILY_NAME, sizeof(PORT_FAMILY_NAME));
    if (Exchange(descriptor, length, family) < 0) {
        return -1;
    }
    // Must run before the next BuildRequest, which wipes the reply from the shared buffer.
    if (!TakeFamilyId()) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, family.Invalid);
        return -1;
    }
    // The text is sent with its NUL, 32 bytes, so the attribute is 36 bytes and the whole request
    // 56.
    length = BuildRequest(g_FamilyId, REGISTRATION_SEQUENCE, PORT_CMD_MESSAGE, 0, PORT_ATTR_CODE,
                          REGISTRATION_TEXT, sizeof(REGISTRATION_TEXT));
    // Each exchange has its own timeout, so waiting for both replies can take up to 2000 ms.
    return Exchange(descriptor, length, registration) < 0 ? -1 : 0;
}

namespace {
// Receives one frame with the given recvfrom flags and copies its kernel message out. With
// MSG_DONTWAIT an empty queue returns 1 and logs nothing.
int ReceiveMorvat(int descriptor, int flags, uint64_t *messageId, void *buffer, uint32_t *length)
{
    sockaddr_nl from = {};
    socklen_t fromLength = sizeof(from);
    ssize_t received = g_Calls->RecvFrom(descriptor, g_Buffer, sizeof(g_Buffer), flags,
                                         reinterpret_cast<sockaddr *>(&from), &fromLength);
    if (received < 0 && (flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return 1;
    }
    if (received < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "netlink recv() failed while recv'ing reply: %!ERRNO!",
                 errno);
        return -1;
    }
    // The foreign frame is already off the queue, so the caller can simply receive again to reach
    // the next one.
    if (from.nl_pid != 0) {
        LogForeignFrame(from.nl_pid);
        return -1;
    }
    const nlmsghdr *header = Header();
    // Stays 0 when not even a netlink header arrived, so stale buffer bytes are not taken for a
    // length. A frame larger than g_Buffer is cut short by recvfrom; its stated length then
    // exceeds the received size and it is refused below.
    const uint32_t frameLength = received >= ssize_t(NLMSG_HDRLEN) ? header->nlmsg_len : 0;
    if (received >= ssize_t(NLMSG_HDRLEN) && header->nlmsg_type == NLMSG_ERROR) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Error while receiving reply from kernel: NACK Received");
        return -1;
    }
    // A frame too short for the generic-netlink header has no attributes to parse.
    if (frameLength < ATTRIBUTES_OFFSET || frameLength > size_t(received)) {
        QV_TRACE(
            TRACE_ERROR, FAC_SECURITY_MODULE,
            "Error while receiving reply from kernel: Invalid Message: received=%ld, nl_response_msg.n=%d",
            long(received), int(frameLength));
        return -1;
    }
    auto *generic = reinterpret_cast<const genlmsghdr *>(g_Buffer + GENL_HEADER_OFFSET);
    nlattr *attributes[PORT_ATTR_MAX + 1] = {};
    // genlmsg_attrlen works out the length from the netlink header in front of `generic`, which is
    // why nlmsg_len had to be checked first. The parsed pointers lead into g_Buffer, and
    // attributes that are absent stay null.
    int result = g_Libnl.nla_parse(attributes, PORT_ATTR_MAX, g_Libnl.genlmsg_attrdata(generic, 0),
                                   g_Libnl.genlmsg_attrlen(generic, 0), ATTRIBUTE_POLICY);
    if (result < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Error while parsing reply from kernel: %!ERRNO!",
                 -result);
        return -1;
    }
    *messageId = attributes[PORT_ATTR_MESSAGE_ID] != nullptr
                     ? g_Libnl.nla_get_u64(attributes[PORT_ATTR_MESSAGE_ID])
                     : uint64_t(-1);
    // By now *messageId has been written, so a later failure leaves it changed, while *length and
    // the caller's buffer are still untouched.
    if (attributes[PORT_ATTR_MESSAGE_LENGTH] == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Missing Morvat message length");
        return -1;
    }
    const uint32_t announced = g_Libnl.nla_get_u32(attributes[PORT_ATTR_MESSAGE_LENGTH]);
    const nlattr *message = attributes[PORT_ATTR_MESSAGE_BUFFER];
    // A missing buffer attribute becomes -1 and is refused as malformed. With an attribute length
    // of 104, 100 bytes are carried: announcing 100 or fewer passes, 101 fails. The sign test
    // precedes the unsigned cast, and the NETLINK_UM_MAX_MESSAGE test protects the caller's
    // buffer. A length of 0 is accepted and copies nothing.
    const int carried = message != nullptr ? int(message->nla_len) - int(NLA_HDRLEN) : -1;
    if (carried < 0 || announced > uint32_t(carried) || announced > NETLINK_UM_MAX_MESSAGE) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "Malformed Morvat message: %u bytes announced, %d carried",
                 announced, carried);
        return -1;
    }
    std::memcpy(buffer, g_Libnl.nla_data(message), announced);
    *length = announced;
    return 0;
}
} // namespace

int netlink_um_recv_morvat(int descriptor, uint64_t *messageId, void *buffer, uint32_t *length)
{
    // With no flags, the descriptor's own mode decides whether this waits. On a non-blocking
    // descriptor an empty queue is logged and returns -1, not 1.
    return ReceiveMorvat(descriptor, 0, messageId, buffer, length);
}

int netlink_um_recv_queued_morvat(int descriptor, uint64_t *messageId, void *buffer, uint32_t *length)
{
    return ReceiveMorvat(descriptor, MSG_DONTWAIT, messageId, buffer, length);
}
