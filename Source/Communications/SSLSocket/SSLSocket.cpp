/*
 * Carries a TLS 1.2 client connection over an inner plain socket that reaches the server through
 * an HTTP proxy or directly. Connecting opens the inner socket, puts a new SSL object on its
 * descriptor, runs the handshake and has the certificate checked before the link counts as
 * connected. OpenSSL calls that move data run under one mutex together with the fetch of their
 * error code, and the mutex is released before any wait on the inner socket. Initialize must
 * succeed first, as it creates the context and the inner socket, and data calls need a successful
 * Connect, as they use its SSL object.
 */
#include "SSLSocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "DynamicLibraries.h"
#include "HostServices.h"
#include "ICertificateCheck.h"
#include "IErrorManager.h"
#include "ProxyReply.h"
#include "Rtl.h"
#include "SimpleStore.h"
#include "Trace.h"

namespace {

// A block is freed with the same tag it was allocated with, so each tag belongs to one kind of
// buffer.
constexpr uint32_t SSL_BUFFER_TAG = PoolTag("QVSs");
constexpr uint32_t CERTIFICATE_TAG = PoolTag("QVSc");
// TLS handshake and proxy exchange: 30 s each.
constexpr Timestamp HANDSHAKE_TIMEOUT = -300000000;
// Negative values are relative times in units of 100 ns: 300000000 units are 30 s. The two limits
// run one after the other, so a proxied connect may spend up to 30 s on the proxy and then 30 s on
// the handshake.
constexpr Timestamp PROXY_TIMEOUT = -300000000;
// The limits leave out the terminator, so the arrays that receive these settings are one byte
// larger. Five characters hold the highest port, "65535".
constexpr uint32_t PROXY_HOST_LIMIT = 1025;
constexpr uint32_t PROXY_PORT_LIMIT = 5;
// The value of SSL_ERROR_WANT_CONNECT. ClassifySslError treats higher codes as unknown during data
// transfer.
constexpr int SSL_ERROR_LAST_KNOWN = 7;

const UNICODE_STRING DISABLE_PROXY_KEY = RtlConstantString(u"DP");
const UNICODE_STRING PROXY_HOST_KEY = RtlConstantString(u"APH");
const UNICODE_STRING PROXY_PORT_KEY = RtlConstantString(u"APP");

// OpenSSL's per-thread error queue must be empty before an I/O call, or SSL_get_error may
// report an old failure.
void ClearSslErrors()
{
    while (g_OpenSsl.ERR_get_error() != 0) {
    }
}

// Takes the oldest queued error, usually the root cause, and drops the rest. The queue is empty
// afterwards, so a second call for the same failure would not find it again. The array reference
// holds callers to the 256 bytes that ERR_error_string may write.
const char *SslErrorText(char (&text)[256])
{
    g_OpenSsl.ERR_error_string(g_OpenSsl.ERR_get_error(), text);
    ClearSslErrors();
    return text;
}

// What one kind of TLS call logs for each outcome of SSL_get_error.
struct SslCallMessages {
    // Logged by WaitForRetry when the wait runs out; the other three texts are logged by
    // ClassifySslError.
    const char *Timeout;
    const char *SslError; // takes OpenSSL's error text
    const char *Syscall;
    const char *Closed; // a warning
    // Send and receive also wait on the X509-lookup and connect wants and name unknown codes;
    // the handshake counts every other code as an SSL error.
    bool DataTransfer;
    // The handshake's messages are also written to the error log under this prefix.
    const char *ErrorLogPrefix;
};

// The error-log copy of a trace line under an operation's prefix; nothing without a prefix.
__attribute__((format(printf, 3, 4))) void ErrorLogCopy(const char *prefix, uint32_t level,
                                                        const char *format, ...)
{
    if (prefix == nullptr) {
        return;
    }
    // A longer message is cut to 511 characters. The prefix is added afterwards and takes none of
    // this space.
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    ErrorLogPrintf(level, FAC_COMMUNICATIONS, "%s%s", prefix, line);
}

constexpr char CONNECT_PREFIX[] = "SslConnect: ";
constexpr char VALIDATE_PREFIX[] = "SSLValidateCert: ";

constexpr SslCallMessages CONNECT_MESSAGES{"SSL IO Timeout before Connect finished",
                                           "SSL error during Connect \"%s\"",
                                           "SSL syscall error during Connect",
                                           "SSL socket disconnected before Connect finished",
                                           false,
                                           CONNECT_PREFIX};
constexpr SslCallMessages SEND_MESSAGES{"SSL IO Timeout before Send finished",
                                        "SSL error during Send \"%s\"",
                                        "SSL syscall error during Send",
                                        "SSL socket disconnected before Send finished",
                                        true,
                                        nullptr};
constexpr SslCallMessages RECEIVE_MESSAGES{"SSL IO Timeout before Receive finished",
                                           "SSL error during Receive \"%s\"",
                                           "SSL syscall error during Receive",
                                           "SSL socket closed before Receive finished",
                                           true,
                                           nullptr};

// After a TLS call that did not complete: the poll events to wait for before retrying it
// (*wait), or the failure to return.
STATUS ClassifySslError(int error, const SslCallMessages &messages, short natural, short *wait)
{
    *wait = 0;
    // STATUS_SUCCESS here means "wait, then repeat the call", not that the call succeeded. The
    // events follow what OpenSSL asks for and not the direction of the transfer, since a read may
    // have to write protocol data first and a write may have to read.
    switch (error) {
    case SSL_ERROR_WANT_READ:
        *wait = POLLIN;
        return STATUS_SUCCESS;
    case SSL_ERROR_WANT_WRITE:
        *wait = POLLOUT;
        return STATUS_SUCCESS;
    case SSL_ERROR_SYSCALL:
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, messages.Syscall);
        ErrorLogCopy(messages.ErrorLogPrefix, TRACE_ERROR, "%s", messages.Syscall);
        ClearSslErrors();
        return STATUS_UNSUCCESSFUL;
    // The peer closed the TLS session in an orderly way with a close_notify. That leaves nothing
    // in the error queue, so there is nothing to clear.
    case SSL_ERROR_ZERO_RETURN:
        QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, messages.Closed);
        ErrorLogCopy(messages.ErrorLogPrefix, TRACE_WARNING, "%s", messages.Closed);
        return STATUS_CONNECTION_DISCONNECTED;
    case SSL_ERROR_WANT_X509_LOOKUP:
    case SSL_ERROR_WANT_CONNECT:
        // These codes name no direction, so a transfer waits for its own one: POLLOUT for a send,
        // POLLIN for a receive. The handshake leaves the switch and reports an SSL error instead.
        if (messages.DataTransfer) {
            *wait = natural;
            return STATUS_SUCCESS;
        }
        break;
    default:
        // Code 8 during a send ends here, while code 1, SSL_ERROR_SSL, goes on to the error text
        // below. In a handshake both go there.
        if (messages.DataTransfer && error > SSL_ERROR_LAST_KNOWN) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "SSL_get_error returns unexpected return value %d",
                     error);
            ClearSslErrors();
            return STATUS_UNSUCCESSFUL;
        }
        break;
    }
    char text[256];
    QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, messages.SslError, SslErrorText(text));
    if (messages.ErrorLogPrefix != nullptr) {
        char line[512];
        // SslError contains a %s, so it is expanded here first. ErrorLogCopy then gets the
        // finished line as an argument, and a percent sign in OpenSSL's text is not read as a
        // format.
        std::snprintf(line, sizeof(line), messages.SslError, text);
        ErrorLogCopy(messages.ErrorLogPrefix, TRACE_ERROR, "%s", line);
    }
    return STATUS_UNSUCCESSFUL;
}

// Waits on the inner socket as a TLS call asked; 0 to retry, else the failure to return.
STATUS WaitForRetry(Socket *inner, short events, int extraFd, Timestamp *timeout,
                    const SslCallMessages &messages)
{
    // The time limit is passed by pointer, so the retries of one operation all hand on the same
    // variable.
    STATUS status = inner->WaitFor(events, extraFd, timeout, 0);
    // STATUS_PENDING also leads to a retry: if the socket is not ready after all, OpenSSL just
    // asks for another wait.
    if (status == STATUS_SUCCESS || status == STATUS_PENDING) {
        return STATUS_SUCCESS;
    }
    // The wait's own timeout status is turned into STATUS_IO_TIMEOUT, the one callers of this
    // class receive; other failures pass through unchanged.
    if (status == STATUS_TIMEOUT) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, messages.Timeout);
        ErrorLogCopy(messages.ErrorLogPrefix, TRACE_ERROR, "%s", messages.Timeout);
        return STATUS_IO_TIMEOUT;
    }
    return status;
}

// A settings value as text: at most limit bytes, terminated.
STATUS ReadSetting(PCUNICODE_STRING key, char *text, uint32_t limit)
{
    // The length goes in as the room available and comes back as the bytes stored. The terminator
    // is written at that position, so text must have limit + 1 bytes. On failure text becomes an
    // empty string, so it can be used either way.
    uint32_t length = limit;
    STATUS status = GetSimpleStoreValue(key, text, &length);
    text[QV_SUCCESS(status) ? length : 0] = '\0';
    return status;
}

} // namespace

// The owner must be a ComponentContext: ValidateCertificate casts the untyped pointer back to that
// type to reach the certificate check.
SSLSocket::SSLSocket(void *owner) : ObjectBase(owner)
{
    InitializeOwnedMutex(&m_SslMutex);
}

// The order matters: SSL_shutdown still writes to the inner socket's descriptor, so the inner
// socket is released last. Members that were never created are skipped, which lets an object whose
// Initialize failed be destroyed as well.
SSLSocket::~SSLSocket()
{
    if (m_Connected.load()) {
        AcquireOwnedMutex(&m_SslMutex);
        g_OpenSsl.SSL_shutdown(m_Ssl);
        ReleaseOwnedMutex(&m_SslMutex);
    }
    if (m_Ssl != nullptr) {
        g_OpenSsl.SSL_free(m_Ssl);
    }
    if (m_Context != nullptr) {
        g_OpenSsl.SSL_CTX_free(m_Context);
    }
    if (m_Buffer != nullptr) {
        FreePool(m_Buffer, SSL_BUFFER_TAG);
    }
    if (m_Inner != nullptr) {
        m_Inner->Release();
    }
    DestroyOwnedMutex(&m_SslMutex);
}

// Must succeed before any other call. A failure part way frees nothing here; the destructor
// releases what was already created.
STATUS SSLSocket::Initialize()
{
    // This method table fixes the protocol at TLS 1.2, with no negotiation of other versions. The
    // context outlives single connections, and each Connect derives a new SSL object from it.
    m_Context = g_OpenSsl.SSL_CTX_new(g_OpenSsl.TLSv1_2_client_method());
    if (m_Context == nullptr) {
        char text[256];
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Could not create SSL_CTX %s", SslErrorText(text));
        ErrorLogPrintf(TRACE_ERROR, FAC_COMMUNICATIONS, "SSLInit: Could not create SSL_CTX %s", text);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Inner = new Socket(GetOwner());
    if (m_Inner == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Could not create network socket in SSL");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = m_Inner->Initialize();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Failed to initialize socket");
    }
    return status;
}

// A request for ISocketBase is answered with the ISocket entry, so both ids lead to the same
// interface.
STATUS SSLSocket::QueryInterface(uint32_t interfaceId, void **object)
{
    return FindInterface(interfaceId == IID_ISocketBase ? IID_ISocket : interfaceId, object,
                         STATUS_NOINTERFACE);
}

// Tries the proxy first unless it is disabled, then a direct connection, and runs TLS over
// whichever one opened. After a failure the object can be used for another attempt, because each
// path that opened the inner socket also closes it. The path is written only on success, and a
// null pointer for it is allowed.
STATUS SSLSocket::Connect(PCUNICODE_STRING host, uint16_t port, int extraFd, uint32_t *path)
{
    if (m_Connected.load()) {
        return STATUS_CONNECTION_IN_USE;
    }
    char hostText[SOCKET_HOST_TEXT_SIZE];
    char portText[SOCKET_PORT_TEXT_SIZE];
    STATUS status = ConnectTargetText(host, port, "Unable to convert RemoteServer to Ansi: %!STATUS!",
                                      "SslConnect", hostText, portText);
    if (QV_FAILED(status)) {
        return status;
    }

    // The proxy is left out only when a nonzero value was read. A setting that cannot be read
    // counts as 0, so the proxy is still tried.
    uint32_t disabled = 0;
    uint32_t length = sizeof(disabled);
    status = GetSimpleStoreValue(&DISABLE_PROXY_KEY, &disabled, &length);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Could not retrieve DisableProxy value: %!STATUS!",
                 status);
        disabled = 0;
    }
    bool proxied = false;
    if (disabled == 0) {
        // A proxy failure is logged but does not end the connect. Its status is replaced by that
        // of the direct attempt, so the caller never receives it.
        status = ConnectWithAppProxy(hostText, portText, extraFd);
        proxied = QV_SUCCESS(status);
        if (!proxied) {
            ErrorLogPrintf(TRACE_WARNING, FAC_COMMUNICATIONS,
                           "SslConnect: Unable to connect to %s:%hu via Application Proxy: %x", hostText,
                           port, uint32_t(status));
        }
    }
    if (!proxied) {
        // No time limit is passed for the direct connection, unlike the one to a proxy.
        status = m_Inner->Connect2(hostText, portText, extraFd, nullptr, 0);
        if (QV_FAILED(status)) {
            return status;
        }
        ErrorLogPrintf(TRACE_INFO, FAC_COMMUNICATIONS, "Connected directly to %s:%hu", hostText, port);
    }

    // The SSL object of an earlier connection stays until here or the destructor, because
    // Disconnect only shuts it down. Session state belongs to one connection, so a new attempt
    // starts with a new object.
    if (m_Ssl != nullptr) {
        g_OpenSsl.SSL_free(m_Ssl);
    }
    ClearSslErrors();
    m_Ssl = g_OpenSsl.SSL_new(m_Context);
    char text[256];
    if (m_Ssl == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "unable to create a new SSL connection, \"%s\"",
                 SslErrorText(text));
        ErrorLogCopy(CONNECT_PREFIX, TRACE_ERROR, "unable to create a new SSL connection, \"%s\"", text);
        m_Inner->CloseAttempt();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // OpenSSL only borrows the descriptor: SSL_free does not close it, and the inner socket stays
    // its owner.
    if (g_OpenSsl.SSL_set_fd(m_Ssl, m_Inner->Descriptor()) != 1) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "SSL_set_fd failed, \"%s\"", SslErrorText(text));
        ErrorLogCopy(CONNECT_PREFIX, TRACE_ERROR, "SSL_set_fd failed, \"%s\"", text);
        status = STATUS_UNSUCCESSFUL;
    } else {
        status = Handshake(extraFd);
    }
    // A finished handshake is not enough. From here the status is that of the certificate check,
    // and a rejection takes the same exit as a failed handshake.
    if (QV_SUCCESS(status)) {
        status = ValidateCertificate();
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "ValidateCertificate failed %!STATUS!", status);
            ErrorLogCopy(CONNECT_PREFIX, TRACE_ERROR, "ValidateCertificate failed %x", uint32_t(status));
        }
    }
    if (QV_FAILED(status)) {
        // No byte of the link goes to a server that failed: the connection is dropped here.
        m_Inner->CloseAttempt();
        return status;
    }
    if (path != nullptr) {
        *path = proxied ? SOCKET_PATH_PROXY : SOCKET_PATH_DIRECT;
    }
    // The inner socket is marked first. With the order reversed, an IsConnected call in between
    // could find the inner socket unmarked, clear m_Connected and log a disconnect.
    m_Inner->MarkConnected();
    m_Connected.store(true);
    ErrorLogPrintf(TRACE_INFO, FAC_COMMUNICATIONS, "SSLSocket connected successfully to %s:%hu", hostText,
                   port);
    return STATUS_SUCCESS;
}

// Reads the proxy's host and port from the settings and hands them on. A missing or empty value is
// returned as a failure, which makes Connect go direct.
STATUS SSLSocket::ConnectWithAppProxy(const char *host, const char *port, int extraFd)
{
    char proxyHost[PROXY_HOST_LIMIT + 1];
    STATUS status = ReadSetting(&PROXY_HOST_KEY, proxyHost, PROXY_HOST_LIMIT);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS,
                 "Unable to get application proxy host from simple store: %!STATUS!", status);
        return status;
    }
    if (proxyHost[0] == '\0') {
        QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "proxy host is empty");
        return STATUS_UNSUCCESSFUL;
    }
    char proxyPort[PROXY_PORT_LIMIT + 1];
    status = ReadSetting(&PROXY_PORT_KEY, proxyPort, PROXY_PORT_LIMIT);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS,
                 "Unable to get application proxy port from simple store: %!STATUS!", status);
        return status;
    }
    if (proxyPort[0] == '\0') {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "proxy port is empty");
        return STATUS_UNSUCCESSFUL;
    }
    status = ConnectViaProxy(host, port, proxyHost, proxyPort, extraFd);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Unable to connect via Proxy \"%s:%s\": %!STATUS!",
                 proxyHost, proxyPort, status);
    } else {
        ErrorLogPrintf(TRACE_INFO, FAC_COMMUNICATIONS,
                       "ConnectWithProxy: Connected to \"%s:%s\" via proxy \"%s:%s\": %x", host, port,
                       proxyHost, proxyPort, uint32_t(status));
    }
    return status;
}

STATUS SSLSocket::ConnectViaProxy(const char *host, const char *port, const char *proxyHost,
                                  const char *proxyPort, int extraFd)
{
    // One time limit for the whole exchange: connecting to the proxy, sending the request and
    // reading the reply all pass on this same variable.
    Timestamp timeout = PROXY_TIMEOUT;
    STATUS status = m_Inner->Connect2(proxyHost, proxyPort, extraFd, &timeout, 0);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Could not connect to proxy: %!STATUS!", status);
    } else {
        char request[PROXY_REPLY_BUFFER_SIZE];
        int length =
            std::snprintf(request, sizeof(request), "CONNECT %s:%s HTTP/1.0\r\nUser-Agent: %s\r\n\r\n", host,
                          port, SSL_SOCKET_USER_AGENT);
        size_t sent = 0;
        // The socket does not block, so send may take only part of the request. If it takes 40 of
        // 100 bytes, the next round sends the remaining 60 from offset 40. An interrupted call
        // changes neither sent nor status and is simply repeated.
        while (QV_SUCCESS(status) && sent < size_t(length)) {
            // MSG_NOSIGNAL turns a connection closed by the proxy into an error code; without it
            // SIGPIPE could end the process.
            ssize_t written =
                send(m_Inner->Descriptor(), request + sent, size_t(length) - sent, MSG_NOSIGNAL);
            if (written > 0) {
                sent += size_t(written);
            } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                status = m_Inner->WaitFor(POLLOUT, extraFd, &timeout, 0);
                if (status == STATUS_TIMEOUT) {
                    QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "ProxyConnect: timeout sending connect string");
                    status = STATUS_IO_TIMEOUT;
                }
            } else if (written < 0 && errno != EINTR) {
                QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "error sending CONNECT string to proxy: %!ERRNO!",
                         errno);
                status = STATUS_UNSUCCESSFUL;
            }
        }
        if (QV_SUCCESS(status)) {
            status = ReadProxyReply(extraFd, &timeout);
        }
    }
    if (QV_FAILED(status)) {
        ErrorLogPrintf(TRACE_ERROR, FAC_COMMUNICATIONS, "ProxyConnect: failed: %x", uint32_t(status));
        // The next attempt starts from a closed descriptor and an unsignalled stop.
        m_Inner->CloseAttempt();
    } else {
        ErrorLogPrintf(TRACE_INFO, FAC_COMMUNICATIONS,
                       "ProxyConnect: Connected successfully to \"%s:%s\" via proxy \"%s:%s\"", host, port,
                       proxyHost, proxyPort);
    }
    return status;
}

STATUS SSLSocket::ReadProxyReply(int extraFd, Timestamp *timeout)
{
    char reply[PROXY_REPLY_BUFFER_SIZE];
    size_t used = 0;
    for (;;) {
        // One byte of the buffer is kept for the terminator that CheckProxyReply needs. The
        // requested size cannot reach 0, which would look like a disconnect below, because at 2047
        // bytes CheckProxyReply no longer answers STATUS_PENDING.
        ssize_t got = recv(m_Inner->Descriptor(), reply + used, PROXY_REPLY_BUFFER_SIZE - 1 - used, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "error receiving proxy response: %!ERRNO!", errno);
                return STATUS_UNSUCCESSFUL;
            }
            STATUS status = m_Inner->WaitFor(POLLIN, extraFd, timeout, 0);
            if (status == STATUS_TIMEOUT) {
                QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Timeout waiting for proxy response");
                return STATUS_IO_TIMEOUT;
            }
            if (QV_FAILED(status)) {
                return status;
            }
            continue;
        }
        // An orderly close before the reply was complete, which counts as a failure even if a
        // status line had arrived.
        if (got == 0) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "proxy disconnected");
            return STATUS_UNSUCCESSFUL;
        }
        used += size_t(got);
        reply[used] = '\0';
        STATUS status = CheckProxyReply(reply, used);
        if (status != STATUS_PENDING) {
            return status;
        }
    }
}

// Repeats SSL_connect until it finishes, and each call continues where the last one stopped.
// Typically the first call sends the opening message and asks to read, the wait polls for POLLIN,
// and the next call handles the server's answer.
STATUS SSLSocket::Handshake(int extraFd)
{
    Timestamp timeout = HANDSHAKE_TIMEOUT;
    for (;;) {
        AcquireOwnedMutex(&m_SslMutex);
        ClearSslErrors();
        int result = g_OpenSsl.SSL_connect(m_Ssl);
        // SSL_get_error looks at the SSL object and at this thread's error queue, so it must
        // follow the call directly, before the mutex is released to other users of the object.
        int error = g_OpenSsl.SSL_get_error(m_Ssl, result);
        ReleaseOwnedMutex(&m_SslMutex);
        if (result == 1) {
            return STATUS_SUCCESS;
        }
        short wait = 0;
        // POLLIN is only a filler here, since the handshake's messages do not mark it as a data
        // transfer and the natural direction goes unused.
        STATUS status = ClassifySslError(error, CONNECT_MESSAGES, POLLIN, &wait);
        if (QV_SUCCESS(status)) {
            status = WaitForRetry(m_Inner, wait, extraFd, &timeout, CONNECT_MESSAGES);
        }
        if (QV_FAILED(status)) {
            return status;
        }
    }
}

// Hands the server's own certificate to ICertificateCheck as DER bytes and returns its verdict.
// Every failure on the way there, such as a missing chain, no memory or no check object, also
// fails the connection.
STATUS SSLSocket::ValidateCertificate()
{
    // The chain still belongs to the SSL object and must not be freed, while
    // SSL_get1_peer_certificate below returns a counted reference that X509_free gives back at the
    // end.
    auto *chain = g_OpenSsl.SSL_get_peer_cert_chain(m_Ssl);
    if (chain == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "No SSL certificate chain");
        ErrorLogCopy(VALIDATE_PREFIX, TRACE_ERROR, "No SSL certificate chain");
        return STATUS_UNSUCCESSFUL;
    }
    // On the client side the chain includes the server's own certificate, so one intermediate
    // beside it gives a length of 2.
    int chainLength = g_OpenSsl.OPENSSL_sk_num(reinterpret_cast<const stack_st *>(chain));
    X509 *certificate = g_OpenSsl.SSL_get1_peer_certificate(m_Ssl);
    if (certificate == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "No SSL peer certificate");
        ErrorLogCopy(VALIDATE_PREFIX, TRACE_ERROR, "No SSL peer certificate");
        return STATUS_UNSUCCESSFUL;
    }
    STATUS status = STATUS_SUCCESS;
    CountedBuffer der{0, nullptr};
    // With a null output i2d_X509 only returns the encoded size, which is then allocated.
    int length = g_OpenSsl.i2d_X509(certificate, nullptr);
    if (length <= 0) {
        char text[256];
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Error getting certificate length, %s", SslErrorText(text));
        ErrorLogCopy(VALIDATE_PREFIX, TRACE_ERROR, "Error getting certificate length, %s", text);
        status = STATUS_UNSUCCESSFUL;
    } else if ((der.Data = static_cast<uint8_t *>(
                    AllocatePool(PagedPool, size_t(length), CERTIFICATE_TAG))) == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Could not allocate buffer for Certificate");
        ErrorLogCopy(VALIDATE_PREFIX, TRACE_ERROR, "Could not allocate buffer for Certificate");
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        // i2d_X509 moves the pointer it is given past the written bytes. A copy is passed, so that
        // der.Data still points to the start for the check and for FreePool.
        unsigned char *cursor = der.Data;
        der.Length = uint32_t(g_OpenSsl.i2d_X509(certificate, &cursor));
        void *found = nullptr;
        status = HostServices::CreateInstance(static_cast<ComponentContext *>(GetOwner()),
                                              CLSID_Communications, IID_ICertificateCheck, &found);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS,
                     "Could not get ICertificateCheck interface from comms: %!STATUS!", status);
            ErrorLogCopy(VALIDATE_PREFIX, TRACE_ERROR,
                         "Could not get ICertificateCheck interface from comms: %x", uint32_t(status));
        } else {
            auto *check = static_cast<ICertificateCheck *>(found);
            // The encoding is lent for this call only and is freed shortly afterwards, so a check
            // that needs it longer must copy it.
            status = check->CheckCertificate(&der, uint32_t(chainLength));
            check->Release();
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Could not validate certificate: %!STATUS!",
                         status);
                ErrorLogCopy(VALIDATE_PREFIX, TRACE_ERROR, "Could not validate certificate: %x",
                             uint32_t(status));
            }
        }
        FreePool(der.Data, CERTIFICATE_TAG);
    }
    if (QV_SUCCESS(status)) {
        ErrorLogCopy(VALIDATE_PREFIX, TRACE_INFO, "Certificate verified!");
    }
    g_OpenSsl.X509_free(certificate);
    return status;
}

// Host and port as text are not accepted at this level; callers use Connect, which makes the text
// itself and passes it to the inner socket's Connect2.
STATUS SSLSocket::Connect2(const char *, const char *, int, Timestamp *, uint32_t)
{
    return STATUS_NOT_IMPLEMENTED;
}

STATUS SSLSocket::Disconnect()
{
    // IsConnected takes m_SslMutex itself, so it is asked before the mutex is acquired here. When
    // it returns false it has already cleared m_Connected, and only the inner socket is left to
    // disconnect.
    if (IsConnected()) {
        ErrorLogPrintf(TRACE_INFO, FAC_COMMUNICATIONS, "calling SSL_shutdown");
        AcquireOwnedMutex(&m_SslMutex);
        ClearSslErrors();
        // Called once, so it sends the close_notify without waiting for the peer's answer.
        g_OpenSsl.SSL_shutdown(m_Ssl);
        ReleaseOwnedMutex(&m_SslMutex);
        // Cleared here so that the destructor does not shut the session down again and a later
        // IsConnected does not report this intended close as a lost connection.
        m_Connected.store(false);
    }
    // Shuts the connection down and wakes every wait on it; the descriptor stays open until the
    // object goes, so a thread still waiting on it never meets a reused number.
    return m_Inner->Disconnect();
}

// More than a query: it also brings m_Connected up to date. The link counts as up only while the
// inner socket is connected and neither side has sent a close_notify, which is when
// SSL_get_shutdown returns 0.
bool SSLSocket::IsConnected()
{
    bool connected = m_Ssl != nullptr && m_Inner->IsConnected();
    if (connected) {
        AcquireOwnedMutex(&m_SslMutex);
        connected = g_OpenSsl.SSL_get_shutdown(m_Ssl) == 0;
        ReleaseOwnedMutex(&m_SslMutex);
    }
    // The exchange lets exactly one caller log the loss. If two threads notice it together, the
    // first gets the old value true and logs, and the second gets false.
    if (m_Connected.exchange(connected) && !connected) {
        QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "SSLSocket Disconnected from Cloud.");
        ErrorLogPrintf(TRACE_WARNING, FAC_COMMUNICATIONS, "SSLSocket Disconnected from Cloud.");
    }
    return connected;
}

// Moves exactly length bytes or fails, and a failure does not tell how many had already moved. A
// length of 0 succeeds without calling OpenSSL. Because the mutex is not held while waiting, a
// thread waiting to receive does not keep another from sending.
STATUS SSLSocket::Transfer(Direction direction, uint8_t *data, uint32_t length, int extraFd,
                           const Timestamp *timeout)
{
    const SslCallMessages &messages = direction == Direction::Send ? SEND_MESSAGES : RECEIVE_MESSAGES;
    short natural = direction == Direction::Send ? POLLOUT : POLLIN;
    // The caller's limit is const, so the waits work on a copy that covers the whole transfer and
    // not each piece. A null timeout is passed on as null.
    Timestamp remaining = timeout != nullptr ? *timeout : 0;
    Timestamp *left = timeout != nullptr ? &remaining : nullptr;
    uint32_t done = 0;
    while (done < length) {
        // One record's worth at a time, so a write of any size goes out as full records.
        int piece = int(std::min(length - done, SSL_SOCKET_WRITE_PIECE));
        AcquireOwnedMutex(&m_SslMutex);
        ClearSslErrors();
        int result = direction == Direction::Send ? g_OpenSsl.SSL_write(m_Ssl, data + done, piece)
                                                  : g_OpenSsl.SSL_read(m_Ssl, data + done, piece);
        int error = g_OpenSsl.SSL_get_error(m_Ssl, result);
        ReleaseOwnedMutex(&m_SslMutex);
        // OpenSSL may move less than asked: for a 100-byte receive that returns 60, the next round
        // asks for 40 at offset 60. When nothing moved, done stays put and the retry repeats the
        // same pointer and size, as OpenSSL requires for an unfinished write.
        if (result > 0) {
            done += uint32_t(result);
            continue;
        }
        short wait = 0;
        STATUS status = ClassifySslError(error, messages, natural, &wait);
        if (QV_SUCCESS(status)) {
            status = WaitForRetry(m_Inner, wait, extraFd, left, messages);
        }
        if (QV_FAILED(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// The const is cast away only to share Transfer with the receiving side; on this path the data is
// just read by SSL_write.
STATUS SSLSocket::Send(const void *data, uint32_t length, int extraFd, const Timestamp *timeout)
{
    return Transfer(Direction::Send, static_cast<uint8_t *>(const_cast<void *>(data)), length, extraFd,
                    timeout);
}

// Waits until the caller's buffer is full, unlike Receive, which makes one attempt and returns
// whatever is there.
STATUS SSLSocket::Receive2(void *buffer, uint32_t length, int extraFd, const Timestamp *timeout)
{
    return Transfer(Direction::Receive, static_cast<uint8_t *>(buffer), length, extraFd, timeout);
}

// Makes a single read without waiting. The returned pointer leads into the socket's own buffer, so
// the data lasts only until the next Receive or the end of the object, and the caller must not
// free it. Both outputs are written only on STATUS_SUCCESS.
STATUS SSLSocket::Receive(const uint8_t **data, uint32_t *length)
{
    // Allocated on first use and kept for later calls, so a socket read only through Receive2
    // never needs it.
    if (m_Buffer == nullptr) {
        m_Buffer =
            static_cast<uint8_t *>(AllocatePool(NonPagedPool, SOCKET_RECEIVE_BUFFER_SIZE, SSL_BUFFER_TAG));
        if (m_Buffer == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Couldn't allocate SSL data buffer!");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    AcquireOwnedMutex(&m_SslMutex);
    ClearSslErrors();
    int result = g_OpenSsl.SSL_read(m_Ssl, m_Buffer, int(SOCKET_RECEIVE_BUFFER_SIZE));
    int error = g_OpenSsl.SSL_get_error(m_Ssl, result);
    ReleaseOwnedMutex(&m_SslMutex);
    // SSL_ERROR_NONE occurs only with a positive result, so the switch needs no separate test of
    // the byte count.
    switch (error) {
    case SSL_ERROR_NONE:
        *data = m_Buffer;
        *length = uint32_t(result);
        return STATUS_SUCCESS;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_X509_LOOKUP:
    case SSL_ERROR_WANT_CONNECT:
        // Nothing is complete yet: the caller waits for the socket and calls again. A partly
        // received TLS record also ends here, although bytes did arrive.
        return STATUS_PENDING;
    case SSL_ERROR_SSL:
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "SSL error during receive");
        ClearSslErrors();
        return STATUS_UNSUCCESSFUL;
    case SSL_ERROR_SYSCALL:
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "SSL syscall error during receive");
        ClearSslErrors();
        return STATUS_UNSUCCESSFUL;
    case SSL_ERROR_ZERO_RETURN:
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "SSL socket closed during receive");
        return STATUS_CONNECTION_DISCONNECTED;
    default:
        ClearSslErrors();
        return STATUS_NOT_IMPLEMENTED;
    }
}

// Readiness is that of the inner socket, which knows nothing of bytes OpenSSL has already taken
// in. Call Receive until it returns STATUS_PENDING before waiting here.
STATUS SSLSocket::WaitForReadable(int ignored, const Timestamp *timeout)
{
    return m_Inner->WaitForReadable(ignored, timeout);
}

STATUS SSLSocket::WaitForReadableRemaining(int ignored, Timestamp *timeout)
{
    return m_Inner->WaitForReadableRemaining(ignored, timeout);
}

// The inner socket owns the real connection, so the local port policy is applied and released
// there.
void SSLSocket::ApplyLocalPortAllowPolicy()
{
    m_Inner->ApplyLocalPortAllowPolicy();
}

void SSLSocket::ReleaseLocalPortAllowPolicy()
{
    m_Inner->ReleaseLocalPortAllowPolicy();
}
