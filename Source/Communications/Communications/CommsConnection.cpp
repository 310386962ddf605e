// Opening the cloud connection with back-off, and reporting connection changes as events.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "CloudExchange.h"
#include "Communications.h"
#include "HostServices.h"
#include "IErrorManager.h"
#include "IEvent.h"
#include "QvFile.h"
#include "Rtl.h"
#include "SocketTimeouts.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {
// Divisor for the intervals. It never holds zero, because SetCommsTimeScale stores 1 instead, so
// the divisions in CurrentCommsTimes are defined.
std::atomic<uint32_t> g_TimeScale{1};
} // namespace

// The values are given in the order of the struct's fields. With scale 1 the connect back-off runs
// from 32 s to 256 s; with scale 100 it starts at 3200000 units, which is 0.32 s. Integer division
// truncates, so a divisor above 5000000 turns BatchingWait into 0.
CommsTimes CurrentCommsTimes()
{
    // One load serves all six values, so a scale changed meanwhile cannot mix two settings in one
    // result.
    int64_t scale = g_TimeScale.load();
    return CommsTimes{32 * COMMS_SECOND / scale,  256 * COMMS_SECOND / scale, 32 * COMMS_SECOND / scale,
                      256 * COMMS_SECOND / scale, 60 * COMMS_SECOND / scale,  COMMS_SECOND / 2 / scale};
}

void SetCommsTimeScale(uint32_t divisor)
{
    g_TimeScale.store(divisor == 0 ? 1 : divisor);
}

// Polls with a zero time-out and does not read the descriptor, so a stop stays visible to both
// threads until Stop() drains it.
bool Communications::IsStopped()
{
    pollfd stop{m_StopFd, POLLIN, 0};
    return poll(&stop, 1, 0) > 0;
}

// Sleeps until a stop, input on extraFd or the end of the interval. A negative interval means no
// time limit and a negative extraFd means none is watched. The result is STATUS_CANCELLED for a
// stop, MakeStatus(1) for extraFd and STATUS_TIMEOUT for the interval; the stop is tested first,
// so it wins when both descriptors are ready.
STATUS Communications::WaitFor(int extraFd, int64_t interval)
{
    // Fixed once before the loop, so a poll interrupted by a signal resumes with the time left
    // instead of starting the interval again.
    int64_t deadline = interval >= 0 ? MonotonicRawNow() + interval : 0;
    for (;;) {
        int milliseconds = -1;
        if (interval >= 0) {
            int64_t remaining = deadline - MonotonicRawNow();
            // A millisecond is 10000 units, and the division rounds up: 15000 units left give 2
            // ms. Rounding down would wake early and then spin with zero time-outs until the
            // deadline.
            milliseconds = remaining > 0 ? int((remaining + 9999) / 10000) : 0;
        }
        pollfd fds[2] = {{m_StopFd, POLLIN, 0}, {extraFd, POLLIN, 0}};
        int ready = poll(fds, extraFd >= 0 ? 2 : 1, milliseconds);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "poll() failed: %!ERRNO!", errno);
            return STATUS_UNSUCCESSFUL;
        }
        if (fds[0].revents != 0) {
            return STATUS_CANCELLED;
        }
        if (extraFd >= 0 && fds[1].revents != 0) {
            return MakeStatus(1);
        }
        // A poll that returns a little before the deadline goes round again for the rest.
        if (ready == 0 && interval >= 0 && MonotonicRawNow() >= deadline) {
            return STATUS_TIMEOUT;
        }
    }
}

// Both threads come here for a socket. The connection lock is held through the whole reconnect,
// waits included, so one thread connects while the other blocks and then shares the result. On
// success the caller owns a reference and must release it; the only other outcome is
// STATUS_CANCELLED.
STATUS Communications::SetupNewSocket(ISocket **socket)
{
    *socket = nullptr;
    if (IsStopped()) {
        return STATUS_CANCELLED;
    }
    QvAcquireRwLockExclusive(&m_ConnectionLock);
    // The thread that arrives second finds the socket the first one has just made.
    if (m_Socket != nullptr && m_Socket->IsConnected()) {
        m_Socket->AddRef();
        *socket = m_Socket;
        QvReleaseRwLock(&m_ConnectionLock);
        return STATUS_SUCCESS;
    }
    if (m_Socket != nullptr) {
        SetSocket(nullptr);
    }
    // A local value, so each reconnect starts the ladder afresh. If all attempts fail, the pauses
    // are 32, 64, 128, 256 and then again 256 s.
    int64_t wait = m_Times.ConnectBackoffStart;
    while (m_Socket == nullptr) {
        IndicateConnectionStatus(false);
        // Just the first attempt of the object's life skips the pause. A later reconnect waits
        // ConnectBackoffStart even before its first try, so a link that keeps dropping is not
        // reopened in a tight loop.
        if (m_FirstAttempt) {
            m_FirstAttempt = false;
        } else {
            if (WaitFor(-1, wait) == STATUS_CANCELLED) {
                QvReleaseRwLock(&m_ConnectionLock);
                return STATUS_CANCELLED;
            }
            wait *= 2;
        }
        // An attempt cancelled by a stop also counts as a failure here; the WaitFor of the next
        // round then sees the stop and leaves.
        if (QV_FAILED(ConnectToCloud())) {
            // The wait was doubled before the attempt, so after a pause of 256 s it stands at 512
            // s and is cut back to 256 s.
            if (wait > m_Times.ConnectBackoffMax) {
                QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Connect backoff at maximum limit");
                wait = m_Times.ConnectBackoffMax;
            } else {
                QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Backing off connects %d",
                         int(wait / COMMS_SECOND));
            }
        }
    }
    int64_t now = MonotonicRawNow();
    // Equal start values make the gap that CheckSendBackoff measures zero, so silence on the old
    // connection does not count against the new one.
    m_LastAck = now;
    m_LastSend = now;
    // The connected event reads both times under this lock. It is released again before
    // IndicateConnectionStatus, which takes it itself.
    AcquireOwnedMutex(&m_ReportLock);
    m_PreviousConnectionTime = m_ConnectionTime;
    m_ConnectionTime = QvCurrentTime();
    ReleaseOwnedMutex(&m_ReportLock);
    m_SendTimeout = m_Times.SendTimeoutStart;
    IndicateConnectionStatus(true);
    m_Socket->AddRef();
    *socket = m_Socket;
    QvReleaseRwLock(&m_ConnectionLock);
    return STATUS_SUCCESS;
}

// Takes over the caller's reference. Callers hold m_ConnectionLock; m_SocketLock only covers the
// pointer swap against ProcessEvent, and the old socket is released after it so that a dispatch
// does not wait for the teardown.
void Communications::SetSocket(ISocket *socket)
{
    AcquireOwnedMutex(&m_SocketLock);
    ISocket *old = m_Socket;
    m_Socket = socket;
    ReleaseOwnedMutex(&m_SocketLock);
    if (old != nullptr) {
        old->Release();
    }
}

// Runs under m_ConnectionLock. The socket becomes m_Socket only after the handshake has succeeded,
// so other users of m_Socket do not meet a half-open connection; on failure it is released here
// and m_Socket stays null.
STATUS Communications::ConnectToCloud()
{
    // The host name is duplicated because SetConfiguration may free the configured string while
    // this attempt is still blocked in the network.
    AcquireOwnedMutex(&m_ConfigLock);
    UNICODE_STRING host{};
    STATUS status = STATUS_UNSUCCESSFUL;
    if (m_Config.ServerName.Buffer != nullptr) {
        status = RtlDuplicateUnicodeString(0, &m_Config.ServerName, &host);
    }
    uint16_t port = m_Config.Port;
    ReleaseOwnedMutex(&m_ConfigLock);
    if (QV_FAILED(status)) {
        return status;
    }
    // Waits without a limit while holding the connection lock, so Stop() has to set this event to
    // get the threads out.
    QvWaitForEvent(&m_ConfigLoadedEvent, QV_WAIT_INFINITE);
    ISocket *socket = nullptr;
    // Stop() sets the same event without a configuration, so waking up proves nothing by itself
    // and both conditions are tested.
    if (!m_ConfigLoaded.load() || IsStopped()) {
        status = STATUS_CANCELLED;
    } else {
        ErrorLogPrintf(TRACE_INFO, FAC_COMMUNICATIONS, "ConnectToCloud starts");
        void *created = nullptr;
        status = HostServices::CreateInstance(static_cast<ComponentContext *>(GetOwner()), CLSID_SSLSocket,
                                              IID_ISocket, &created);
        socket = static_cast<ISocket *>(created);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Error creating socket: %!STATUS!", status);
            ErrorLogPrintf(TRACE_ERROR, FAC_COMMUNICATIONS, "Error creating socket: %x", uint32_t(status));
        }
    }
    uint32_t path = 0;
    if (QV_SUCCESS(status) && QV_FAILED(status = socket->Connect(&host, port, m_StopFd, &path))) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Unable to connect to %wZ:%hu", &host, port);
        char *name = nullptr;
        ULONG length = 0;
        bool converted = QV_SUCCESS(UnicodeStringToUTF8String(&name, &length, &host));
        ErrorLogPrintf(TRACE_ERROR, FAC_COMMUNICATIONS, "Unable to connect to %s:%hu",
                       converted ? name : "<err>", port);
        if (converted) {
            FreePool(name, POOL_TAG_STRHELP);
        }
    }
    if (QV_SUCCESS(status)) {
        ErrorLogPrintf(TRACE_INFO, FAC_COMMUNICATIONS, "sock/ssl/proxy cnctd ok. First send to cloud.");
        // The interval is passed negated, like the other relative time-outs handed out by the send
        // loop.
        status = CloudHandshake(socket, &m_Ids, m_StopFd, -m_Times.ConnectBackoffStart);
    }
    RtlFreeUnicodeString(&host);
    if (QV_FAILED(status)) {
        AcquireOwnedMutex(&m_ReportLock);
        // Published with the connected event and reset there, hence the report lock. An attempt
        // that ends above for want of a host name is not counted.
        uint32_t tries = ++m_FailedAttempts;
        ReleaseOwnedMutex(&m_ReportLock);
        ErrorLogPrintf(TRACE_ERROR, FAC_COMMUNICATIONS, "Connection to cloud failed (%d tries): 0x%x",
                       int(tries), uint32_t(status));
        // Still null when the attempt was cancelled before a socket was created.
        if (socket != nullptr) {
            socket->Release();
        }
        return status;
    }
    // Stored before SetupNewSocket reports the connection, because the event carries it. SetSocket
    // then takes the creation reference, which is why success has no Release.
    m_Path = path;
    SetSocket(socket);
    return STATUS_SUCCESS;
}

// Disconnects before giving up the caller's reference, since m_Socket or the other thread may
// still hold the object and a release alone would leave the link open.
void Communications::DropConnection(ISocket *socket)
{
    socket->Disconnect();
    socket->Release();
}

// Publishes changes only. If publishing fails, m_ReportedState keeps its old value, so the next
// call with the same state tries again. If the state has meanwhile returned to the one last
// reported, the pending report is dropped and neither change is sent.
void Communications::IndicateConnectionStatus(bool connected)
{
    AcquireOwnedMutex(&m_ReportLock);
    if (m_ReportedState != int(connected)) {
        m_ReportPending = true;
        m_PendingState = connected;
    } else {
        m_ReportPending = false;
    }
    if (m_ReportPending) {
        STATUS status = PublishConnectionStatus(connected);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Couldn't send connection state event: %!STATUS!",
                     status);
        } else {
            m_ReportedState = int(connected);
            m_ReportPending = false;
        }
    }
    ReleaseOwnedMutex(&m_ReportLock);
}

// Under m_ReportLock.
STATUS Communications::PublishConnectionStatus(bool connected)
{
    // Reachable at start-up, because SetupNewSocket reports "disconnected" before ConnectToCloud
    // waits for the configuration. The failure keeps the report pending.
    if (!m_ConfigLoaded.load()) {
        QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "No ConfigurationLoaded event received yet");
        return STATUS_INVALID_PARAMETER_MIX;
    }
    void *found = nullptr;
    STATUS status = HostServices::GetEventBusByContext(nullptr, IID_IEventBus, &found);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Couldn't get active EventBus: %!STATUS!", status);
        return status;
    }
    auto *bus = static_cast<IEventBus *>(found);
    status = HostServices::CreateInstance(static_cast<ComponentContext *>(GetOwner()), CLSID_PopulateEvent,
                                          IID_IPopulateEvent, &found);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Couldn't instantiate IPopulateEvent: %!STATUS!", status);
        bus->Release();
        return status;
    }
    auto *populate = static_cast<IPopulateEvent *>(found);
    // The field list holds pointers, so these locals have to live until FastPopulate returns.
    uint32_t tries = m_FailedAttempts;
    uint32_t path = m_Path;
    // Start() carries on without a policy manager; a null one is reported as not contained.
    uint32_t contained = m_Policy != nullptr && m_Policy->IsContained() ? 1 : 0;
    FieldPair connectedFields[] = {{49, &m_ConfigFields[0]},
                                   {127, &m_ConfigFields[1]},
                                   {128, &m_ConfigFields[2]},
                                   {129, &m_ConfigFields[3]},
                                   {477, &m_ConnectionTime},
                                   {478, &m_PreviousConnectionTime},
                                   {479, &tries},
                                   {480, &path},
                                   {601, &contained},
                                   {0, nullptr}};
    FieldPair disconnectedFields[] = {{49, &m_ConfigFields[0]},
                                      {127, &m_ConfigFields[1]},
                                      {128, &m_ConfigFields[2]},
                                      {129, &m_ConfigFields[3]},
                                      {0, nullptr}};
    IEvent *event = nullptr;
    status = populate->FastPopulate(connected ? EVENT_ID_CLOUD_CONNECTED : EVENT_ID_CLOUD_DISCONNECTED, bus,
                                    &event, connected ? connectedFields : disconnectedFields);
    populate->Release();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Couldn't populate event: %!STATUS!", status);
    } else {
        // The count is cleared only once an event carrying it exists, so a failed report does not
        // lose it.
        if (connected) {
            m_FailedAttempts = 0;
        }
        bus->QVThrow(event);
    }
    bus->Release();
    return status;
}
