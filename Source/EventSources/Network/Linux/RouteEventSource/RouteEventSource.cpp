/*
 * Runs a worker thread that turns kernel address messages into events on the current event bus.
 * Starting creates the stop eventfd, then the bound socket, then the thread; stopping signals the
 * eventfd, joins the thread and only then closes both descriptors. The worker loops over one poll,
 * at most one dump request and at most one receive, and passes each batch from the kernel to
 * ProcessNetlinkBatch with ThrowAddressEvent as the sink. The dump state is local to the worker
 * and needs no lock; the test hook is shared between threads through atomics.
 */
#include "RouteEventSource.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "AddressBatch.h"
#include "EventThrow.h"
#include "Pool.h"
#include "Trace.h"
#include "TraceRateLimit.h"

namespace {
// A longer datagram is cut to this size and flagged MSG_TRUNC by the receive.
constexpr size_t RECEIVE_BUFFER_SIZE = 8192;
constexpr uint32_t RECEIVE_BUFFER_TAG = PoolTag("RtNl");
constexpr uint32_t ADDRESS_GROUPS = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
// NLM_F_ROOT and NLM_F_MATCH together are what netlink calls a dump: the whole table is returned,
// not one entry.
constexpr uint16_t DUMP_FLAGS = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH | NLM_F_ATOMIC;
// The header plus one byte for the address family, 17 bytes in all.
constexpr size_t DUMP_REQUEST_SIZE = sizeof(nlmsghdr) + 1;
constexpr int SEND_RETRY_MS = 1000;
// Messages from other processes are logged at most once per second.
constexpr uint32_t FOREIGN_LOG_INTERVAL_S = 1;

// Atomic because the worker reads the hook while another thread may be setting it.
std::atomic<RouteWorkerHook> g_WorkerHook{nullptr};
std::atomic<void *> g_WorkerHookContext{nullptr};

const ThrowMessages ADDRESS_THROW = {FAC_EVENT_SOURCES, "Could not create PopulateEvent: %!STATUS!",
                                     "Could not complete PopulateEvent for eventType 0x308002E3: %!STATUS!"};

// What the worker knows of the address dump.
struct DumpState {
    // Raised before each send, so the first request carries 2.
    uint32_t Sequence = 1; // of the last request sent
    bool Wanted = true;    // a dump is to be requested
    // Set when a request is sent and cleared by the NLMSG_DONE with its sequence number.
    bool InProgress = false;
};

// Each failure after the socket is opened closes it, and the caller's descriptor stays -1 unless
// every step succeeds, so the caller has nothing to clean up here.
STATUS OpenRtNetlinkSocket(int *descriptor)
{
    *descriptor = -1;
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Failed to open netlink socket: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    // A receive that finds nothing must return EAGAIN. If it blocked, the worker would sit in
    // recvmsg and miss the stop event.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Failed to make netlink socket non-blocking: %!ERRNO!",
                 errno);
        close(fd);
        return STATUS_UNSUCCESSFUL;
    }
    // nl_pid stays 0, which lets the kernel choose the port. The groups are joined here, before a
    // dump is requested, so a change made during the dump still arrives as a notification.
    sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    local.nl_groups = ADDRESS_GROUPS;
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Failed to bind netlink socket: %!ERRNO!", errno);
        close(fd);
        return STATUS_UNSUCCESSFUL;
    }
    socklen_t length = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Failed to getsockname: %!ERRNO!", errno);
        close(fd);
        return STATUS_UNSUCCESSFUL;
    }
    if (length != sizeof(local)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Wrong address length: %d", int(length));
        close(fd);
        return STATUS_UNSUCCESSFUL;
    }
    if (local.nl_family != AF_NETLINK) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Wrong address family: %d", int(local.nl_family));
        close(fd);
        return STATUS_UNSUCCESSFUL;
    }
    *descriptor = fd;
    return STATUS_SUCCESS;
}

// 0 when sent, else the errno value of the send.
int SendDumpRequest(int socket, DumpState *dump)
{
    // Counted up even if the send then fails, so a retry has a number of its own and a done
    // message for an earlier request cannot match it.
    dump->Sequence++;
    uint8_t request[DUMP_REQUEST_SIZE] = {};
    nlmsghdr header = {};
    header.nlmsg_len = DUMP_REQUEST_SIZE;
    header.nlmsg_type = RTM_GETADDR;
    header.nlmsg_flags = DUMP_FLAGS;
    header.nlmsg_seq = dump->Sequence;
    header.nlmsg_pid = uint32_t(getpid());
    std::memcpy(request, &header, sizeof(header));
    // AF_UNSPEC asks for the addresses of all families; ProcessNetlinkBatch later drops those that
    // are neither IPv4 nor IPv6.
    request[sizeof(header)] = AF_UNSPEC;
    // nl_pid 0 addresses the kernel.
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent =
        sendto(socket, request, sizeof(request), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel));
    return sent < 0 ? errno : 0;
}

// The sink for ProcessNetlinkBatch, run on the worker thread. The address bytes lie in the receive
// buffer, which the next recvmsg overwrites.
void ThrowAddressEvent(const AddressChange &change, void *)
{
    CurrentEventBus bus;
    // Without a bus, or when nobody is routed this event, the change is dropped before any fields
    // are built.
    if (QV_FAILED(bus.Get(FAC_EVENT_SOURCES)) ||
        bus->IsEventNeeded(EVENT_ID_ADDRESS_CHANGE) == STATUS_QV_EVENT_NOT_ROUTED) {
        return;
    }
    // The fields are passed by address, so this local and the change must live until
    // PopulateAndThrow returns.
    const FieldBuffer address = {change.AddressLength, change.Address};
    const auto fields =
        EventFields(770, &change.Kind, 785, &change.Family, 771, &address, 298, &change.InterfaceIndex);
    PopulateAndThrow(bus.Bus(), EVENT_ID_ADDRESS_CHANGE, fields.data(), ThrowMode::Immediate, ADDRESS_THROW);
}

// Waits for the socket or the stop event; false when the worker is to end.
bool WaitForWork(int socket, int stopFd, bool wantWritable, int timeoutMs, short *events)
{
    // POLLOUT is asked for only when a request is waiting to go out. An idle socket is nearly
    // always writable, so asking each time would make poll return at once and the worker spin.
    pollfd descriptors[2] = {{socket, short(POLLIN | (wantWritable ? POLLOUT : 0)), 0}, {stopFd, POLLIN, 0}};
    int ready = poll(descriptors, 2, timeoutMs);
    // A signal (EINTR) is no failure: the events come back as 0 and the worker simply goes round
    // again, as after a timeout.
    if (ready < 0 && errno != EINTR) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "poll() failed: %!ERRNO!", errno);
        return false;
    }
    *events = ready > 0 ? descriptors[0].revents : 0;
    // The stop event wins even when the socket is ready too, so pending messages do not delay the
    // end.
    return ready <= 0 || (descriptors[1].revents & POLLIN) == 0;
}
} // namespace

void SetRouteWorkerHook(RouteWorkerHook hook, void *context)
{
    // The context goes in first, so a worker that sees a newly set hook finds its context already
    // there.
    g_WorkerHookContext.store(context);
    g_WorkerHook.store(hook);
}

RouteEventSource::RouteEventSource(ComponentContext *owner) : m_Owner(owner) {}

RouteEventSource::~RouteEventSource()
{
    // Joins the worker before the members it uses are destroyed; after an earlier Stop this does
    // nothing more.
    Stop();
}

STATUS RouteEventSource::QueryInterface(uint32_t interfaceId, void **object)
{
    // The casts matter: with several base classes each interface has its own address inside the
    // object.
    if (interfaceId == IID_ISingleton) {
        *object = static_cast<ISingleton *>(this);
    } else if (interfaceId == IID_IReceiveInterface) {
        *object = static_cast<IReceiveInterface *>(this);
    } else {
        return EventSource::QueryInterface(interfaceId, object);
    }
    AddRef();
    return STATUS_SUCCESS;
}

STATUS RouteEventSource::SetOwner(ComponentContext *context)
{
    m_Owner = context;
    return STATUS_SUCCESS;
}

STATUS RouteEventSource::ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *)
{
    if (classId != CLSID_Uid || interfaceId != IID_UidState) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Bad class / interface ID in ReceiveInterface: %08x %08x",
                 classId, interfaceId);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

STATUS RouteEventSource::Start()
{
    m_StopFd = eventfd(0, EFD_CLOEXEC);
    if (m_StopFd < 0) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't create eventfd: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (QV_FAILED(OpenRtNetlinkSocket(&m_Socket))) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't create netlink socket");
        CloseDescriptors();
        return STATUS_UNSUCCESSFUL;
    }
    // pthread_create returns its error code and does not set errno, so the returned value is what
    // gets logged.
    int error = pthread_create(&m_Thread, nullptr, WorkerThreadStart, this);
    if (error != 0) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't create worker thread: %x", error);
        CloseDescriptors();
        return STATUS_UNSUCCESSFUL;
    }
    m_ThreadStarted = true;
    return STATUS_SUCCESS;
}

STATUS RouteEventSource::Stop()
{
    // Also right when the worker has already ended on an error: the thread still has to be joined
    // once.
    if (m_ThreadStarted) {
        const uint64_t one = 1;
        if (write(m_StopFd, &one, sizeof(one)) != ssize_t(sizeof(one))) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't signal the worker to stop: %!ERRNO!", errno);
        }
        pthread_join(m_Thread, nullptr);
        m_ThreadStarted = false;
    }
    // Only after the join, because the worker polls both descriptors until it returns. A second
    // call finds them at -1 and skips them.
    CloseDescriptors();
    return STATUS_SUCCESS;
}

void RouteEventSource::CloseDescriptors()
{
    for (int *descriptor : {&m_Socket, &m_StopFd}) {
        if (*descriptor >= 0) {
            close(*descriptor);
            *descriptor = -1;
        }
    }
}

void *RouteEventSource::WorkerThreadStart(void *source)
{
    static_cast<RouteEventSource *>(source)->WorkerThreadBody();
    return nullptr;
}

void RouteEventSource::WorkerThreadBody()
{
    auto *buffer = static_cast<uint8_t *>(AllocatePool(PagedPool, RECEIVE_BUFFER_SIZE, RECEIVE_BUFFER_TAG));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Failed to allocate netlink message buffer");
        return;
    }
    DumpState dump;
    TraceRateLimit foreignLines(FOREIGN_LOG_INTERVAL_S);
    int timeoutMs = -1;
    for (;;) {
        if (RouteWorkerHook hook = g_WorkerHook.load(); hook != nullptr) {
            hook(g_WorkerHookContext.load());
        }
        // A dump wanted while another runs has to wait for that one's done message.
        const bool sendDump = dump.Wanted && !dump.InProgress;
        short events = 0;
        // After a send that met EAGAIN, timeoutMs is 1000 and POLLOUT is left out, so one wait
        // passes without a send. The wait after it has timeoutMs -1 again and asks for POLLOUT. A
        // message arriving meanwhile ends the pause early.
        if (!WaitForWork(m_Socket, m_StopFd, sendDump && timeoutMs < 0, timeoutMs, &events)) {
            break;
        }
        timeoutMs = -1;
        if (sendDump && (events & POLLOUT) != 0) {
            int error = SendDumpRequest(m_Socket, &dump);
            if (error == EAGAIN) {
                // Asked again after a second (or at once when the stop event comes meanwhile).
                timeoutMs = SEND_RETRY_MS;
            } else if (error != 0) {
                QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Netlink send failed: %!ERRNO!", error);
                break;
            } else {
                dump.Wanted = false;
                dump.InProgress = true;
            }
        }
        // POLLERR goes on to recvmsg too, since that call fetches and clears the pending socket
        // error, such as ENOBUFS. Skipping it would leave poll returning at once.
        if ((events & (POLLIN | POLLERR)) == 0) {
            continue;
        }
        sockaddr_nl source = {};
        iovec piece = {buffer, RECEIVE_BUFFER_SIZE};
        msghdr message = {};
        message.msg_name = &source;
        message.msg_namelen = sizeof(source);
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        ssize_t received = recvmsg(m_Socket, &message, 0);
        if (received < 0) {
            if (errno == ENOBUFS) {
                // The kernel dropped notifications: every address again, after the dump in progress.
                QV_TRACE(TRACE_WARNING, FAC_EVENT_SOURCES, "Netlink receive: ENOBUFS");
                // If request 2 is still running, InProgress holds the new one back; the done
                // message with sequence 2 clears it, and the next round sends request 3.
                dump.Wanted = true;
                continue;
            }
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Netlink receive error: %!ERRNO!", errno);
            break;
        }
        if (received == 0) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Netlink EOF");
            break;
        }
        // nl_pid below means something only if the kernel filled in a whole sockaddr_nl.
        if (message.msg_namelen != sizeof(source)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Netlink source address of %u bytes",
                     unsigned(message.msg_namelen));
            break;
        }
        // Port 0 is the kernel. The rate limit decides only whether a line is logged; the message
        // is dropped either way.
        if (source.nl_pid != 0) {
            uint32_t heldBack = 0;
            if (foreignLines.Allow(&heldBack)) {
                QV_TRACE(
                    TRACE_ERROR, FAC_EVENT_SOURCES,
                    "Dropped a message from netlink port %u, not the kernel (%u more since the last line)",
                    source.nl_pid, heldBack);
            }
            continue;
        }
        // Complete messages ahead of the cut are still published; the flag only changes how the
        // walk logs the broken tail.
        const bool truncated = (message.msg_flags & MSG_TRUNC) != 0;
        if (truncated) {
            QV_TRACE(TRACE_WARNING, FAC_EVENT_SOURCES, "Netlink message truncated");
        }
        // A truncated receive reports the datagram's whole length.
        const size_t length = std::min(size_t(received), RECEIVE_BUFFER_SIZE);
        BatchOutcome outcome = ProcessNetlinkBatch(buffer, length, truncated, ThrowAddressEvent, nullptr);
        // Both the running state and the number must match, so a done message of another request
        // does not end this dump.
        if (dump.InProgress && outcome.DoneSeen && outcome.DoneSequence == dump.Sequence) {
            dump.InProgress = false;
        }
    }
    // Every break leads here. The descriptors stay open until Stop closes them.
    FreePool(buffer, RECEIVE_BUFFER_TAG);
}
