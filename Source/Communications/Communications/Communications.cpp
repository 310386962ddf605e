/*
 * Turns events from the bus into frames in a log shared by the whole process, and owns the locks,
 * buffers and two threads that carry them to the cloud. Initialize has to succeed before Start;
 * Start creates the receive and send threads, which do not connect until a ConfigurationLoaded
 * event has been processed. SetConfiguration supplies the endpoint and the certificate pins, and
 * ProcessEvent feeds QueueEvent, whose frames the send thread later picks up. Stop wakes and joins
 * both threads, and the destructor calls it if the object is still started.
 */
#include "Communications.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "AggregatedLog.h"
#include "BootId.h"
#include "CertificatePins.h"
#include "HostServices.h"
#include "IErrorManager.h"
#include "IHardwareProperty.h"
#include "ProtobufEventSerializer.h"
#include "Rtl.h"
#include "SSLSocket.h"
#include "Trace.h"
#include "UidState.h"

namespace {
// Shared by the send and the receive buffer; the destructor must free both with the same tag.
constexpr uint32_t SEND_BUFFER_TAG = PoolTag("CmSb");
// Fields of ConfigurationLoaded that every connection report repeats, in this order.
constexpr uint32_t CONFIG_LOADED_FIELDS[] = {49, 127, 128, 129};

// The process's share: the outgoing log and OpenSSL's set-up live while an instance does.
OwnedMutex g_ProcessLock = OWNED_MUTEX_INITIALIZER;
// Changed only under g_ProcessLock. The step from zero creates the shared parts and the step back
// to zero destroys them.
uint32_t g_Instances = 0;

// A 1- to 8-byte scalar field as 32 bits (little-endian, truncated).
STATUS ReadScalar32(IEventBus *bus, IEvent *event, uint32_t fieldId, uint32_t *value)
{
    const void *field = event->GetFieldPointer(fieldId);
    uint32_t size = 0;
    // A missing field, an unknown size and a zero size are all refused, so the copy below has at
    // least one byte.
    if (field == nullptr || QV_FAILED(bus->GetFieldSizeByFieldId(fieldId, &size)) || size == 0) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Event missing field!");
        return STATUS_INVALID_PARAMETER;
    }
    *value = 0;
    // The target was zeroed, so a 1-byte 0x7F reads as 0x0000007F, while an 8-byte
    // 0x1122334455667788 keeps its low half, 0x55667788.
    std::memcpy(value, field, size < sizeof(*value) ? size : sizeof(*value));
    return STATUS_SUCCESS;
}
} // namespace

AggregatedLog *Communications::s_Log = nullptr;
// Guards a walk through the shared log, which the send threads of several instances may attempt at
// once.
OwnedMutex Communications::s_WalkLock = OWNED_MUTEX_INITIALIZER;

// m_SendTimeout is initialised from m_Times, so the class must declare m_Times first. The locks
// are set up here and not in Initialize, because the destructor destroys them unconditionally.
Communications::Communications(ComponentContext *owner)
    : ObjectBase(owner), m_Times(CurrentCommsTimes()), m_SendTimeout(m_Times.SendTimeoutStart)
{
    InitializeOwnedMutex(&m_ConfigLock);
    InitializeOwnedMutex(&m_AckLock);
    InitializeOwnedMutex(&m_ReportLock);
    InitializeOwnedMutex(&m_SocketLock);
    QvInitializeRwLock(&m_ConnectionLock);
}

// A failure returns at once and leaves what was already acquired to the destructor, which tells
// from flags, descriptors and pointers what there is to undo.
STATUS Communications::Initialize()
{
    STATUS status = AcquireProcessShare();
    if (QV_FAILED(status)) {
        return status;
    }
    // Non-blocking, so that the reads that drain these descriptors return even when no signal is
    // there.
    m_StopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_AckRoomFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_StopFd < 0 || m_AckRoomFd < 0) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "eventfd() failed: %!ERRNO!", errno);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (QV_FAILED(status = QvInitializeEvent(&m_ConfigLoadedEvent, true, false))) {
        return status;
    }
    m_ConfigLoadedEventReady = true;
    if (QV_FAILED(status = InitializeWaiterRegistry(WAITER_MODE_WAKE, 2, &m_AckRegistry))) {
        return status;
    }
    // One flag covers both registries and is not set yet, so the first has to be destroyed here;
    // the destructor would skip it.
    if (QV_FAILED(status = InitializeWaiterRegistry(WAITER_MODE_WAKE, 2, &m_StopRegistry))) {
        DestroyWaiterRegistry(&m_AckRegistry);
        return status;
    }
    m_RegistriesReady = true;

    ReadCloudId(CLOUD_AGENT_ID_NAME, m_Ids.AgentId);
    ReadCloudId(CLOUD_CUSTOMER_ID_NAME, m_Ids.CustomerId);
    void *found = nullptr;
    status = HostServices::CreateInstance(static_cast<ComponentContext *>(GetOwner()),
                                          CLSID_HardwareInfoManager, IID_IHardwareProperty, &found);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Could not create IHardwareProperty: %!STATUS!", status);
        return status;
    }
    auto *hardware = static_cast<IHardwareProperty *>(found);
    const void *uuid = nullptr;
    // Passed in as the size wanted and checked again on return. Without a UUID of exactly this
    // size the hardware id keeps its initial value and the start goes on, whereas a missing
    // hardware manager ends it.
    uint64_t size = CLOUD_ID_SIZE;
    if (QV_SUCCESS(hardware->GetProperty(HW_PROPERTY_SYSTEM_UUID, &uuid, &size)) && uuid != nullptr &&
        size == CLOUD_ID_SIZE) {
        std::memcpy(m_Ids.HardwareId, uuid, CLOUD_ID_SIZE);
    }
    hardware->Release();
    // Comes before GetBootId, which reads the id into the set sent with the handshake.
    InitializeBootId();
    GetBootId(m_Ids.BootId);

    m_SendBuffer = static_cast<uint8_t *>(AllocatePool(PagedPool, CLOUD_MAX_PACKET, SEND_BUFFER_TAG));
    m_RecvBuffer = static_cast<uint8_t *>(AllocatePool(PagedPool, CLOUD_MAX_PACKET, SEND_BUFFER_TAG));
    if (m_SendBuffer == nullptr || m_RecvBuffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Unable to allocate send buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// The first instance initialises OpenSSL and then creates the log. If the log fails, OpenSSL is
// undone and the count stays zero, so the next instance begins from scratch. The lock is held
// throughout, so a second instance cannot see a half-made share.
STATUS Communications::AcquireProcessShare()
{
    AcquireOwnedMutex(&g_ProcessLock);
    STATUS status = STATUS_SUCCESS;
    if (g_Instances == 0) {
        status = OpenSSLInitialize();
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Error initializing SSL %!STATUS!", status);
        } else if (QV_FAILED(status = CreateAndInitializeAggregatedLog(&s_Log))) {
            OpenSSLCleanup();
        }
    }
    if (QV_SUCCESS(status)) {
        g_Instances++;
        // Lets the destructor give back a share only if this instance really took one.
        m_Counted = true;
    }
    ReleaseOwnedMutex(&g_ProcessLock);
    return status;
}

// The threads go first, since they use everything freed after them. Once they are joined, the
// members can be released without their locks.
Communications::~Communications()
{
    if (m_Started.load()) {
        Stop();
    }
    for (int fd : {m_StopFd, m_AckRoomFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (m_Socket != nullptr) {
        m_Socket->Release();
    }
    if (m_Policy != nullptr) {
        m_Policy->Release();
    }
    if (m_UidState != nullptr) {
        m_UidState->Release();
    }
    FreeCommsConfig(&m_Config);
    for (uint8_t *buffer : {m_SendBuffer, m_RecvBuffer}) {
        if (buffer != nullptr) {
            FreePool(buffer, SEND_BUFFER_TAG);
        }
    }
    // Acknowledgements not yet sent are discarded.
    while (m_AckHead != nullptr) {
        PendingAck *next = m_AckHead->Next;
        FreePool(m_AckHead, COMMS_PENDING_ACK_TAG);
        m_AckHead = next;
    }
    if (m_RegistriesReady) {
        DestroyWaiterRegistry(&m_AckRegistry);
        DestroyWaiterRegistry(&m_StopRegistry);
    }
    if (m_ConfigLoadedEventReady) {
        QvDestroyEvent(&m_ConfigLoadedEvent);
    }
    if (m_Counted) {
        AcquireOwnedMutex(&g_ProcessLock);
        // The last instance tears down in the reverse order of the set-up, and under the same
        // lock, so a new instance cannot start in between.
        if (--g_Instances == 0) {
            s_Log->Release();
            s_Log = nullptr;
            OpenSSLCleanup();
        }
        ReleaseOwnedMutex(&g_ProcessLock);
    }
    QvDestroyRwLock(&m_ConnectionLock);
    DestroyOwnedMutex(&m_SocketLock);
    DestroyOwnedMutex(&m_ReportLock);
    DestroyOwnedMutex(&m_AckLock);
    DestroyOwnedMutex(&m_ConfigLock);
}

// IEventSource is answered by hand because it is not in the Implements list. The caller receives a
// reference of its own.
STATUS Communications::QueryInterface(uint32_t interfaceId, void **object)
{
    if (interfaceId == IID_IEventSource) {
        AddRef();
        *object = static_cast<IEventSource *>(this);
        return STATUS_SUCCESS;
    }
    return Implements<IConfigurable, IActor, IReceiveInterface, ICertificateCheck,
                      IEndpointInfo>::FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
}

// Parses into a local first, so that a malformed configuration leaves the current one untouched
// and the lock is held just for the exchange.
STATUS Communications::SetConfiguration(const void *config, size_t size)
{
    CommsConfig parsed{};
    STATUS status = ParseCommsConfig(config, size, &parsed);
    if (QV_FAILED(status)) {
        return status;
    }
    AcquireOwnedMutex(&m_ConfigLock);
    // Taken from each valid configuration, even one that brings no endpoint.
    m_KeptValue = parsed.KeptValue;
    if (parsed.HasEndpoint) {
        // The new endpoint applies from the next connection attempt on.
        FreeCommsConfig(&m_Config);
        m_Config = parsed;
        // m_Config now owns the parsed memory. Emptying the local keeps the FreeCommsConfig below
        // from freeing it; without an endpoint that call frees what was parsed.
        parsed = CommsConfig{};
    }
    ReleaseOwnedMutex(&m_ConfigLock);
    FreeCommsConfig(&parsed);
    return STATUS_SUCCESS;
}

STATUS Communications::ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *pointer)
{
    if (classId != CLSID_Uid || interfaceId != IID_UidState) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Bad class / interface ID in ReceiveInterface: %08x %08x",
                 classId, interfaceId);
        return STATUS_INVALID_PARAMETER;
    }
    // The first pointer is kept with a reference of its own. Later ones are ignored but still
    // answered with success.
    if (m_UidState == nullptr && pointer != nullptr) {
        m_UidState = static_cast<UidState *>(pointer);
        m_UidState->AddRef();
    }
    return STATUS_SUCCESS;
}

// The lock keeps SetConfiguration from freeing the pins during the comparison. ConnectToCloud lets
// go of it before connecting, so a check made during the TLS handshake can take it.
STATUS Communications::CheckCertificate(const CountedBuffer *certificate, uint32_t chainLength)
{
    AcquireOwnedMutex(&m_ConfigLock);
    STATUS status = CheckCertificatePins(static_cast<ComponentContext *>(GetOwner()), m_Config.Pins,
                                         m_Config.PinCount, certificate, chainLength);
    ReleaseOwnedMutex(&m_ConfigLock);
    return status;
}

// Hands out a copy of the host name that the caller has to free. A port of 0 counts as not set,
// and the port is written only on success.
STATUS Communications::GetEndpointInfo(UNICODE_STRING *host, uint16_t *port)
{
    AcquireOwnedMutex(&m_ConfigLock);
    STATUS status = STATUS_QV_ENDPOINT_NOT_SET;
    if (m_Config.ServerName.Buffer == nullptr || m_Config.Port == 0) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Remote host or port not yet set.");
    } else if (QV_FAILED(status = RtlDuplicateUnicodeString(0, &m_Config.ServerName, host))) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "RtlDuplicateUnicodeString failed: %!STATUS!", status);
    } else {
        *port = m_Config.Port;
    }
    ReleaseOwnedMutex(&m_ConfigLock);
    return status;
}

// ConfigurationLoaded is consumed here; other events go to the outgoing log, including the two
// local-port events, which also act on the current socket.
STATUS Communications::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route)
{
    uint32_t eventId = event->GetEventId();
    if (eventId == EVENT_ID_CONFIGURATION_LOADED) {
        STATUS status = ProcessConfigurationLoaded(dispatch->Bus, event);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "ProcessConfigurationLoadedEvent failed: %!STATUS!",
                     status);
        }
        return status;
    }
    // The type is the low half of the id: 0x3080028E has type 0x028E.
    uint16_t type = uint16_t(eventId);
    if (type == EVENT_TYPE_ALLOW_LOCAL_PORT || type == EVENT_TYPE_RELEASE_LOCAL_PORT) {
        // Under the socket's own short lock, so a dispatch never waits through a reconnect.
        AcquireOwnedMutex(&m_SocketLock);
        if (m_Socket != nullptr) {
            if (type == EVENT_TYPE_ALLOW_LOCAL_PORT) {
                m_Socket->ApplyLocalPortAllowPolicy();
            } else {
                m_Socket->ReleaseLocalPortAllowPolicy();
            }
        }
        ReleaseOwnedMutex(&m_SocketLock);
    }
    return QueueEvent(dispatch->Bus, event, route);
}

// Reads all four fields before storing one, so an event with a missing field leaves the previous
// values whole.
STATUS Communications::ProcessConfigurationLoaded(IEventBus *bus, IEvent *event)
{
    uint32_t values[4];
    for (size_t i = 0; i < 4; i++) {
        STATUS status = ReadScalar32(bus, event, CONFIG_LOADED_FIELDS[i], &values[i]);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    AcquireOwnedMutex(&m_ReportLock);
    std::memcpy(m_ConfigFields, values, sizeof(values));
    // Set under the lock that guards the fields, so a report that sees the flag also sees all four
    // values. The event follows the flag because ConnectToCloud tests the flag as soon as it
    // wakes.
    m_ConfigLoaded.store(true);
    ReleaseOwnedMutex(&m_ReportLock);
    QvSetEvent(&m_ConfigLoadedEvent);
    return STATUS_SUCCESS;
}

// Serialises in two passes, one for the size and one into a frame with room for the header. The
// route is split: its low 16 bits go to the serialiser and its high 16 bits to the log, so
// 0x80000000 gives 0 and 0x80000000. The event stays the caller's.
STATUS Communications::QueueEvent(IEventBus *bus, IEvent *event, uint32_t route)
{
    uint32_t size = 0;
    STATUS status = EventSerialize(bus, event, nullptr, 0, route & 0xFFFF, m_UidState, false, &size);
    // With no buffer, "too small" is the expected answer and brings the size; other failures are
    // real.
    if (QV_FAILED(status) && status != STATUS_BUFFER_TOO_SMALL) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS,
                 "Failed with something other than Buffer too small with zero length buffer: %!STATUS!",
                 status);
        return status;
    }
    // Refuses sizes close to the 32-bit limit before the header size is added to them.
    if (size >= 0xFFFFFFEC) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Could not calculate bufferLength to allocate: %!STATUS!",
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    // A frame has to fit an empty send buffer. A larger one would stop each fill at the same place
    // and block the frames behind it.
    if (size + CLOUD_EVENT_HEADER_SIZE > CLOUD_MAX_PACKET) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Tried to send an event that was too large");
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto *frame = static_cast<uint8_t *>(AllocatePool(PagedPool, size + CLOUD_EVENT_HEADER_SIZE, FRAME_TAG));
    if (frame == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Could not allocate Buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    uint32_t written = 0;
    status = EventSerialize(bus, event, frame + CLOUD_EVENT_HEADER_SIZE, size, route & 0xFFFF, m_UidState,
                            false, &written);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Could not serialize event: %!STATUS!", status);
    } else if (written >= 0xFFFFFFEC || written > size) {
        status = STATUS_INTEGER_OVERFLOW;
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Could not calculate bufferLength to send: %!STATUS!",
                 status);
    } else {
        WriteEventHeader(frame, written, event->GetEventId());
        status = s_Log->Add(frame, written + uint32_t(CLOUD_EVENT_HEADER_SIZE), route & 0xFFFF0000);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Unable to add frame to CommunicationsLog: %!STATUS!",
                     status);
        }
    }
    // The buffer belongs to this method and is freed whether or not the log accepted the frame.
    FreePool(frame, FRAME_TAG);
    return status;
}

// The policy manager is optional: without it the link still runs, and connection reports say "not
// contained".
STATUS Communications::Start()
{
    if (m_Policy == nullptr) {
        STATUS status = AcquireNetworkPolicyManager(GetOwner(), &m_Policy);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Unable to instantiate NPM: %!STATUS!", status);
            m_Policy = nullptr;
        }
    }
    // Set before the first thread exists, so that the destructor stops whatever has been started.
    m_Started.store(true);
    STATUS status = QvCreateThread(&m_RecvThread, nullptr, ReceiveThread, this);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Unable to start RecvWorkerThread: error = %d", status);
        ErrorLogPrintf(2, FAC_COMMUNICATIONS, "Unable to start RecvWorkerThread: error = %d", status);
        Stop();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_RecvRunning = true;
    status = QvCreateThread(&m_SendThread, nullptr, SendThread, this);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Unable to start SendWorkerThread: error = %d", status);
        ErrorLogPrintf(2, FAC_COMMUNICATIONS, "Unable to start SendWorkerThread: error = %d", status);
        // The receive thread is already running at this point. Stop() joins just the threads whose
        // running flag is set, so it also cleans up a half-finished start.
        Stop();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_SendRunning = true;
    return STATUS_SUCCESS;
}

// Wakes the threads by three routes, because they may be sleeping on the stop descriptor, the
// configuration event or a waiter registry.
STATUS Communications::Stop()
{
    m_Started.store(false);
    // The descriptor stays readable until it is drained, so one write reaches both threads, even
    // one that has not begun to poll.
    uint64_t one = 1;
    (void)!write(m_StopFd, &one, sizeof(one));
    // A connection attempt waiting for the configuration wakes up and gives up.
    QvSetEvent(&m_ConfigLoadedEvent);
    // The registries reach only a thread registered with them at the moment of the signal, and
    // the send thread registers just for its waits: signal until it has seen one and ended.
    while (m_SendRunning && !m_SendEnded.load()) {
        SignalWaiters(&m_AckRegistry);
        SignalWaiters(&m_StopRegistry);
        // A poll without descriptors is a 1 ms sleep between the signals.
        poll(nullptr, 0, 1);
    }
    if (m_RecvRunning) {
        QvWaitForThread(&m_RecvThread, nullptr);
        m_RecvRunning = false;
    }
    if (m_SendRunning) {
        QvWaitForThread(&m_SendThread, nullptr);
        m_SendRunning = false;
    }
    // Drained only after both joins; any earlier, a thread that had not yet looked would miss the
    // stop.
    uint64_t value = 0;
    (void)!read(m_StopFd, &value, sizeof(value));
    return STATUS_SUCCESS;
}
