/*
 * Opens stream connections on non-blocking descriptors and moves bytes over them. Connect turns
 * its target into text for Connect2, which resolves the name and hands one address after another
 * to ConnectToAddress until one connects. Send and Receive2 try the system call first and enter
 * WaitFor only when it would block, while Receive makes a single read and never waits. Initialize
 * has to succeed before use, because it creates the stop eventfd that Disconnect signals and
 * CloseAttempt drains. The token of the local-port rule is shared between threads and is used only
 * under m_RuleMutex.
 */
#include "Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "IErrorManager.h"
#include "NetworkPolicySource.h"
#include "ResolverReload.h"
#include "Rtl.h"
#include "SocketTimeouts.h"
#include "Trace.h"

namespace {

// The receive buffer must be freed under the tag it was allocated with.
constexpr uint32_t SOCKET_BUFFER_TAG = PoolTag("QVSb");

// The resolver configuration is reloaded by one thread at a time; others skip it.
std::atomic_flag g_ReloadingResolver = ATOMIC_FLAG_INIT;

// This strerror_r returns the text and may point to a constant string instead of filling the
// buffer, so callers use the returned pointer. The buffer has to outlive that pointer.
const char *ErrorText(int error, char (&buffer)[128])
{
    return strerror_r(error, buffer, sizeof(buffer));
}

// Adds 1 to the eventfd's counter, which keeps it readable for pollers until somebody reads it.
// The result can be ignored: a non-blocking write fails on a full counter, and a full counter is
// readable already.
void SignalEventFd(int fd)
{
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof(one));
}

} // namespace

// Converts, logs, checks the length and only then formats the port, so portText is written on
// success alone. host->Length counts bytes, and the name needs no terminator.
STATUS ConnectTargetText(PCUNICODE_STRING host, uint16_t port, const char *conversionFailure,
                         const char *errorLogPrefix, char (&hostText)[SOCKET_HOST_TEXT_SIZE],
                         char (&portText)[SOCKET_PORT_TEXT_SIZE])
{
    ULONG written = 0;
    // One byte is held back, so the terminator stored at hostText[written] stays inside the array
    // even when the conversion fills it.
    STATUS status = RtlUnicodeToUTF8N(hostText, sizeof(hostText) - 1, &written, host->Buffer, host->Length);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, conversionFailure, status);
        if (errorLogPrefix != nullptr) {
            ErrorLogPrintf(TRACE_ERROR, FAC_COMMUNICATIONS, "%s: Unable to convert RemoteServer to Ansi: %x",
                           errorLogPrefix, uint32_t(status));
        }
        return status;
    }
    hostText[written] = '\0';
    // Logged ahead of the length check, so a name that is refused still shows up in the error log.
    if (errorLogPrefix != nullptr) {
        ErrorLogPrintf(TRACE_INFO, FAC_COMMUNICATIONS, "%s: %s:%hu", errorLogPrefix, hostText, port);
    }
    // The limit counts converted bytes, not characters: 64 ASCII letters pass and 65 fail, and 33
    // letters of two UTF-8 bytes each make 66 and fail too.
    if (written > SOCKET_HOST_NAME_MAX) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Host name exceeds HOST_NAME_MAX");
        return STATUS_UNSUCCESSFUL;
    }
    // The longest port, 65535, takes five digits and a terminator, which fits the eight bytes.
    std::snprintf(portText, sizeof(portText), "%hu", port);
    return STATUS_SUCCESS;
}

// Sets up the mutex alone; the steps that can fail are left to Initialize, which can return a
// status.
Socket::Socket(void *owner) : ObjectBase(owner)
{
    InitializeOwnedMutex(&m_RuleMutex);
}

// Also cleans up after an Initialize that failed part way, hence the tests for -1 and null. The
// rule goes first because releasing it needs both the mutex and the policy; the policy reference
// follows, and the mutex is destroyed last.
Socket::~Socket()
{
    ReleaseLocalPortAllowPolicy();
    CloseDescriptor();
    if (m_StopFd >= 0) {
        close(m_StopFd);
    }
    if (m_Buffer != nullptr) {
        FreePool(m_Buffer, SOCKET_BUFFER_TAG);
    }
    if (m_Policy != nullptr) {
        m_Policy->Release();
    }
    DestroyOwnedMutex(&m_RuleMutex);
}

STATUS Socket::Initialize()
{
    // Non-blocking because CloseAttempt reads this descriptor before every attempt, signalled or
    // not; a blocking read of a zero counter would hang there.
    m_StopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_StopFd < 0) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "eventfd() failed: %!ERRNO!", errno);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A failure here fails Initialize, and the eventfd is left to the destructor. Later code tests
    // m_Policy for null before asking for a rule.
    STATUS status = AcquireNetworkPolicyManager(GetOwner(), &m_Policy);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Unable to instantiate NPM: %!STATUS!", status);
    }
    return status;
}

// The base interface is answered with the ISocket view, so a caller that asked for IID_ISocketBase
// may cast the returned pointer to ISocket.
STATUS Socket::QueryInterface(uint32_t interfaceId, void **object)
{
    return FindInterface(interfaceId == IID_ISocketBase ? IID_ISocket : interfaceId, object,
                         STATUS_NOINTERFACE);
}

// Polls until one outcome is certain and ranks simultaneous events: the caller's descriptor first,
// then a socket error or hang-up, then the stop signal, and the requested event last. Signals are
// only looked at, not consumed, so a descriptor that stays readable ends the next wait as well.
STATUS Socket::WaitFor(short events, int extraFd, Timestamp *timeout, uint32_t flags)
{
    // poll skips a negative descriptor, so with m_Fd at -1 only a signal or the time-out can end
    // the wait.
    pollfd fds[3] = {{m_Fd, events, 0}, {m_StopFd, POLLIN, 0}, {extraFd, POLLIN, 0}};
    nfds_t count = extraFd >= 0 ? 3 : 2;
    for (;;) {
        int64_t start = MonotonicRawNow();
        int ready = poll(fds, count, TimeoutMilliseconds(timeout));
        // Saved at once, since the clock call inside ChargeElapsed may overwrite errno.
        int error = errno;
        // Charged before the result is examined, so a retry after EINTR waits only for the rest:
        // of -2000000 (200 ms), an interruption after 50 ms leaves -1500000, or 150 ms.
        ChargeElapsed(timeout, start);
        if (ready < 0) {
            if (error == EINTR) {
                continue;
            }
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "poll() failed: %!ERRNO!", error);
            return STATUS_UNSUCCESSFUL;
        }
        if (ready == 0) {
            if ((flags & SOCKET_QUIET_TIMEOUTS) == 0) {
                QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Timeout");
            }
            return STATUS_TIMEOUT;
        }
        // Cancellation wins even when the socket has data ready or has failed.
        if (count == 3 && (fds[2].revents & POLLIN) != 0) {
            return STATUS_CANCELLED;
        }
        short seen = fds[0].revents;
        // Data that arrived before a hang-up is still read: a requested event wins over POLLHUP.
        bool requested = (seen & events) != 0;
        // poll reports these three conditions without being asked. With POLLIN requested, POLLIN
        // and POLLHUP together count as readable, whereas POLLERR ends the wait whatever else is
        // set.
        if ((seen & (POLLERR | POLLNVAL)) != 0 || ((seen & POLLHUP) != 0 && !requested)) {
            // A reset can raise POLLERR and POLLHUP together; it is then logged as a close.
            if ((seen & POLLHUP) != 0) {
                QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Socket close");
            } else {
                QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Socket error");
            }
            return STATUS_UNSUCCESSFUL;
        }
        // Tested before the requested event because the shutdown in Disconnect also makes the
        // socket readable. The counter is not read here, so further waits fail too until
        // CloseAttempt drains it.
        if ((fds[1].revents & POLLIN) != 0) {
            return STATUS_UNSUCCESSFUL;
        }
        if (requested) {
            return STATUS_SUCCESS;
        }
    }
}

// Passes no time-out on. The in-use check trusts the flag without probing the descriptor, so a
// connection the peer has dropped still counts until IsConnected or Disconnect clears it.
STATUS Socket::Connect(PCUNICODE_STRING host, uint16_t port, int extraFd, uint32_t *path)
{
    if (m_Connected.load()) {
        return STATUS_CONNECTION_IN_USE;
    }
    char hostText[SOCKET_HOST_TEXT_SIZE];
    char portText[SOCKET_PORT_TEXT_SIZE];
    STATUS status = ConnectTargetText(host, port, "Unable to convert RemoteServer to Ansi: %!STATUS!",
                                      "Connect", hostText, portText);
    if (QV_FAILED(status)) {
        return status;
    }
    status = Connect2(hostText, portText, extraFd, nullptr, 0);
    // *path is written on success only; after a failure it keeps the caller's value.
    if (QV_SUCCESS(status) && path != nullptr) {
        *path = SOCKET_PATH_DIRECT;
    }
    return status;
}

// Does not refuse a socket that is already connected: the first attempt closes the old descriptor,
// while a failed lookup returns earlier and leaves it alone. All addresses draw on the same
// *timeout, so time spent on one is missing for the next. A time-out comes back as
// STATUS_UNSUCCESSFUL; only cancellation keeps its own status.
STATUS Socket::Connect2(const char *host, const char *port, int extraFd, Timestamp *timeout, uint32_t flags)
{
    ErrorLogPrintf(TRACE_INFO, FAC_COMMUNICATIONS, "trying to connect to %s:%s", host, port);
    uint64_t dnsToken = 0;
    if (m_Policy != nullptr) {
        // Asked for whether or not PolicyHolesNeeded would say so, unlike the local port. A
        // refusal is not fatal because the lookup may work without the rule; token 0 stands for no
        // rule held.
        STATUS allowed = m_Policy->AllowAllDns(&dnsToken);
        if (QV_FAILED(allowed)) {
            QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Failed to allow DNS; proceeding anyway: %!STATUS!",
                     allowed);
            dnsToken = 0;
        }
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *addresses = nullptr;
    int resolved = getaddrinfo(host, port, &hints, &addresses);
    // Released before the lookup's result is examined, so success and failure alike close the DNS
    // hole.
    if (dnsToken != 0) {
        m_Policy->ReleaseRule(dnsToken);
    }
    if (resolved != 0) {
        // test_and_set returns the previous value, so only the thread that finds the flag clear
        // reloads. This lookup is not repeated; the new configuration serves later ones.
        if (!g_ReloadingResolver.test_and_set()) {
            if (ReloadResolverConfiguration() != 0) {
                QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "res_init failed - %!ERRNO!", errno);
            }
            g_ReloadingResolver.clear();
        }
        QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Unable to resolve address, getaddrinfo returned %d",
                 resolved);
        ErrorLogPrintf(TRACE_ERROR, FAC_COMMUNICATIONS,
                       "Connect: Unable to resolve %s, getaddrinfo returned %d", host, resolved);
        return STATUS_UNSUCCESSFUL;
    }
    STATUS status = STATUS_UNSUCCESSFUL;
    bool connected = false;
    // Two passes over one list put IPv4 first whatever order the resolver chose: a list of v6 A,
    // v4 B, v4 C is tried as B, C, A. Once connected is true, neither pass tries anything more.
    for (int family : {AF_INET, AF_INET6}) {
        for (addrinfo *address = addresses; address != nullptr && !connected; address = address->ai_next) {
            if (address->ai_family != family) {
                continue;
            }
            status = ConnectToAddress(address, extraFd, timeout, flags);
            // The caller wants the whole operation ended, so no further address is tried; the list
            // still has to be freed.
            if (status == STATUS_CANCELLED) {
                freeaddrinfo(addresses);
                return status;
            }
            connected = QV_SUCCESS(status);
        }
    }
    freeaddrinfo(addresses);
    if (connected) {
        // ConnectToAddress leaves the flag alone on success, so it is raised here.
        m_Connected.store(true);
        return STATUS_SUCCESS;
    }
    // status is that of the last address tried: a time-out on IPv4 followed by a refusal on IPv6
    // is logged at debug level.
    bool reported = status == STATUS_IO_TIMEOUT && (flags & SOCKET_QUIET_TIMEOUTS) == 0;
    if (reported) {
        QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Unable to connect to %s:%s", host, port);
    }
    ErrorLogPrintf(reported ? TRACE_WARNING : TRACE_DEBUG, FAC_COMMUNICATIONS,
                   "Connect: Unable to connect to %s:%s", host, port);
    return STATUS_UNSUCCESSFUL;
}

// Makes one attempt on a fresh descriptor. Success leaves m_Fd connected, with m_Connected still
// to be set by the caller; failure closes the descriptor and releases the rule.
STATUS Socket::ConnectToAddress(const addrinfo *address, int extraFd, Timestamp *timeout, uint32_t flags)
{
    // A stop signal left from an earlier Disconnect would otherwise end the new wait at once.
    CloseAttempt();
    m_Fd = socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_Fd < 0) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Unable to open socket: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    STATUS status = STATUS_UNSUCCESSFUL;
    // Zeroed storage means the wildcard address and port 0, for which the kernel picks a free
    // port. Binding explicitly makes that port known before connect, so the policy can admit it
    // before the first packet leaves.
    sockaddr_storage local{};
    socklen_t localLength = socklen_t(address->ai_addrlen);
    local.ss_family = sa_family_t(address->ai_family);
    if (bind(m_Fd, reinterpret_cast<sockaddr *>(&local), localLength) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Failed to bind socket. error %d\n", errno);
    } else if (getsockname(m_Fd, reinterpret_cast<sockaddr *>(&local), &localLength) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "getsockname failed with error %d\n", errno);
    } else {
        // sin_port and sin6_port sit at the same offset.
        m_LocalPort = ntohs(reinterpret_cast<sockaddr_in *>(&local)->sin_port);
        m_Family = uint16_t(address->ai_family);
        // Has to stand between getsockname, which supplies the port, and connect, which already
        // needs the rule.
        ApplyLocalPortAllowPolicy();
        if (connect(m_Fd, address->ai_addr, address->ai_addrlen) == 0) {
            return STATUS_SUCCESS;
        }
        // EINPROGRESS is the usual answer of a non-blocking connect and means the outcome is still
        // to be waited for.
        if (errno != EINPROGRESS) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "connect() failed: %!ERRNO!", errno);
        } else {
            status = WaitFor(POLLOUT, extraFd, timeout, flags);
            if (status == STATUS_TIMEOUT) {
                if ((flags & SOCKET_QUIET_TIMEOUTS) == 0) {
                    QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "IO Timeout before Connect finished");
                }
                // Gives Connect2 a status of its own for a time-out, which decides how the failure
                // is logged.
                status = STATUS_IO_TIMEOUT;
            } else if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "connect() failed: %!STATUS!", status);
            } else {
                // Writable: the connect finished, successfully or not.
                int error = 0;
                socklen_t length = sizeof(error);
                // SO_ERROR holds the outcome of the asynchronous connect; 0 means it is
                // established.
                if (getsockopt(m_Fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                    return STATUS_SUCCESS;
                }
                QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "connect() failed: %!ERRNO!", error);
                status = STATUS_UNSUCCESSFUL;
            }
        }
    }
    // Failures after the socket was opened all arrive here, including those of bind and
    // getsockname, where no rule has been requested yet.
    CloseDescriptor();
    ReleaseLocalPortAllowPolicy();
    // Connect2 tells only these two apart: cancellation stops its search and a time-out sets the
    // log level.
    return status == STATUS_CANCELLED || status == STATUS_IO_TIMEOUT ? status : STATUS_UNSUCCESSFUL;
}

// The socket owns fd from here on and closes it later. It should be non-blocking, since a blocking
// one would hold Send and the receives inside the system call, out of reach of the stop signal.
void Socket::TakeConnected(int fd)
{
    CloseAttempt();
    m_Fd = fd;
    m_Connected.store(true);
}

// Going back to -1 makes a second call harmless; closing the old number again could hit a
// descriptor opened since.
void Socket::CloseDescriptor()
{
    if (m_Fd >= 0) {
        close(m_Fd);
        m_Fd = -1;
    }
    m_Connected.store(false);
}

void Socket::CloseAttempt()
{
    CloseDescriptor();
    // One read resets the counter to 0 however often it was signalled. Without a signal it fails
    // with EAGAIN, which is ignored.
    uint64_t value;
    (void)!read(m_StopFd, &value, sizeof(value));
}

// The probe in IsConnected comes first. A connect still in progress passes it as an idle socket
// and is interrupted too; after one Disconnect the stop signal is still set, so a second call
// skips the shutdown. The rule is released in either case.
STATUS Socket::Disconnect()
{
    if (IsConnected()) {
        ErrorLogPrintf(TRACE_INFO, FAC_COMMUNICATIONS, "calling close");
        // The stop descriptor first: a wait woken by the shutdown then sees it too and reports the
        // disconnection, not an end of stream.
        SignalEventFd(m_StopFd);
        shutdown(m_Fd, SHUT_RDWR);
        m_Connected.store(false);
    }
    ReleaseLocalPortAllowPolicy();
    return STATUS_SUCCESS;
}

// Probes with a time-out of 0, so it does not block. Ready and idle both count as connected; a
// peer that has merely ended its sending side still does, because the end of the stream shows as
// readable.
bool Socket::IsConnected()
{
    bool connected = false;
    if (m_Fd >= 0) {
        Timestamp none = 0;
        STATUS status = WaitFor(POLLIN | POLLOUT, -1, &none, 0);
        connected = status == STATUS_SUCCESS || status == STATUS_TIMEOUT;
    }
    // The exchange returns the old flag, so the loss is logged on the change from connected to not
    // connected and not on each later call.
    if (m_Connected.exchange(connected) && !connected) {
        QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Socket Disconnected.");
        ErrorLogPrintf(TRACE_WARNING, FAC_COMMUNICATIONS, "Socket Disconnected.");
    }
    return connected;
}

// Returns success only when all bytes are handed to the kernel. After a failure some may already
// be sent, and the count is not reported.
STATUS Socket::Send(const void *data, uint32_t length, int extraFd, const Timestamp *timeout)
{
    // The copy keeps the caller's value unchanged and is shared by all waits of this call, so the
    // time-out covers the whole send. Null waits without limit; 0 gives up at the first wait.
    Timestamp remaining = timeout != nullptr ? *timeout : 0;
    Timestamp *left = timeout != nullptr ? &remaining : nullptr;
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a
        // SIGPIPE, which by default ends the process.
        ssize_t written = send(m_Fd, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (written > 0) {
            sent += uint32_t(written);
            continue;
        }
        // A result of 0 sets no errno, so it is treated like a full send buffer and waited out.
        int error = written == 0 ? EAGAIN : errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            STATUS status = WaitFor(POLLOUT, extraFd, left, 0);
            if (status == STATUS_TIMEOUT) {
                QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "IO Timeout before Send finished");
                return STATUS_IO_TIMEOUT;
            }
            if (status != STATUS_SUCCESS && status != STATUS_PENDING) {
                return status;
            }
            continue;
        }
        if (error == ECONNRESET || error == ENOTCONN) {
            QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Socket disconnected before Send finished");
            return STATUS_CONNECTION_DISCONNECTED;
        }
        char text[128];
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Error during Send \"%s\"", ErrorText(error, text));
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Fills the buffer completely or fails: for length 8, reads of 3 and then 5 bytes make one
// success. A failure may leave the first bytes written without saying how many, and length 0
// succeeds without touching the socket.
STATUS Socket::Receive2(void *buffer, uint32_t length, int extraFd, const Timestamp *timeout)
{
    // As in Send, one private copy of the time-out serves all waits of the call.
    Timestamp remaining = timeout != nullptr ? *timeout : 0;
    Timestamp *left = timeout != nullptr ? &remaining : nullptr;
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint32_t received = 0;
    while (received < length) {
        ssize_t got = read(m_Fd, bytes + received, length - received);
        if (got > 0) {
            received += uint32_t(got);
            continue;
        }
        // read sets no errno at the end of the stream, so one is supplied that leads to the
        // disconnected status.
        int error = got == 0 ? ENOTCONN : errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            STATUS status = WaitFor(POLLIN, extraFd, left, 0);
            if (status == STATUS_TIMEOUT) {
                QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "IO Timeout before Receive finished");
                return STATUS_IO_TIMEOUT;
            }
            if (status != STATUS_SUCCESS && status != STATUS_PENDING) {
                return status;
            }
            continue;
        }
        // A read of zero bytes is the end of the stream.
        if (error == ECONNRESET || error == ENOTCONN) {
            QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Socket disconnected before Receive finished");
            return STATUS_CONNECTION_DISCONNECTED;
        }
        char text[128];
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Error during Receive \"%s\"", ErrorText(error, text));
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Hands out the socket's own buffer, so *data holds only until the next Receive or the destructor.
// The end of the stream is a success with *length 0, unlike in Receive2; other outcomes leave both
// outputs untouched.
STATUS Socket::Receive(const uint8_t **data, uint32_t *length)
{
    // Allocated on first use and kept, so a socket read only through Receive2 never needs it.
    if (m_Buffer == nullptr) {
        m_Buffer =
            static_cast<uint8_t *>(AllocatePool(NonPagedPool, SOCKET_RECEIVE_BUFFER_SIZE, SOCKET_BUFFER_TAG));
        if (m_Buffer == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Couldn't allocate data buffer!");
            return STATUS_NO_MEMORY;
        }
    }
    ssize_t got;
    do {
        got = read(m_Fd, m_Buffer, SOCKET_RECEIVE_BUFFER_SIZE);
    } while (got < 0 && errno == EINTR);
    if (got >= 0) {
        *data = m_Buffer;
        *length = uint32_t(got);
        return STATUS_SUCCESS;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
        return STATUS_PENDING;
    }
    if (error == ECONNRESET || error == ENOTCONN) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Socket closed during receive");
        return STATUS_CONNECTION_DISCONNECTED;
    }
    char text[128];
    QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Error during Receive \"%s\"", ErrorText(error, text));
    return STATUS_UNSUCCESSFUL;
}

// Waits on a copy, so the caller can reuse the same time-out. The ignored argument is not polled:
// besides the socket and the time-out, only Disconnect ends this wait.
STATUS Socket::WaitForReadable(int, const Timestamp *timeout)
{
    Timestamp remaining = timeout != nullptr ? *timeout : 0;
    return WaitFor(POLLIN, -1, timeout != nullptr ? &remaining : nullptr, 0);
}

// Works on the caller's own value, so successive calls share one time-out.
STATUS Socket::WaitForReadableRemaining(int, Timestamp *timeout)
{
    return WaitFor(POLLIN, -1, timeout, 0);
}

// May be called repeatedly: it asks for a rule only when none is held, a local port is known and
// the policy is in force. A refusal leaves the token at 0, so a later call tries again.
void Socket::ApplyLocalPortAllowPolicy()
{
    AcquireOwnedMutex(&m_RuleMutex);
    if (m_RuleToken == 0 && m_Policy != nullptr && m_LocalPort != 0 && PolicyHolesNeeded(m_Policy)) {
        uint64_t token = 0;
        STATUS status = m_Policy->AllowTcpLocalPort(m_LocalPort, m_Family, &token);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Failed to allow local port; proceeding: %!STATUS!",
                     status);
        } else {
            m_RuleToken = token;
        }
    }
    ReleaseOwnedMutex(&m_RuleMutex);
}

// Zeroing the token under the mutex releases a rule once, even when Disconnect and another caller
// arrive together. A token other than 0 implies that m_Policy is set.
void Socket::ReleaseLocalPortAllowPolicy()
{
    AcquireOwnedMutex(&m_RuleMutex);
    if (m_RuleToken != 0) {
        m_Policy->ReleaseRule(m_RuleToken);
        m_RuleToken = 0;
    }
    ReleaseOwnedMutex(&m_RuleMutex);
}
