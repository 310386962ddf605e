// Communications: the agent's link to the cloud. Every event routed to it is encoded and stored
// in the process's outgoing event log; its send thread writes due frames and pending
// acknowledgements to the TLS connection, its receive thread reads the cloud's packets, publishes
// the cloud's events on the bus and acknowledges them. The connection is opened with back-off,
// the send time-out follows the cloud's acknowledgements, and connection changes are reported
// as events once a ConfigurationLoaded event has been seen.
//
// One instance per owning context (the class table's per-context form); the outgoing log and
// OpenSSL's set-up are shared by all instances of the process.
#pragma once

#include <atomic>
#include <cstdint>

#include "CloudPackets.h"
#include "CommsConfig.h"
#include "CommsTimes.h"
#include "ComponentContracts.h"
#include "EventSource.h"
#include "ICertificateCheck.h"
#include "IEndpointInfo.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "ISocket.h"
#include "NetworkPolicySource.h"
#include "OwnedMutex.h"
#include "Pool.h"
#include "QvEvent.h"
#include "QvRwLock.h"
#include "QvThread.h"
#include "QvWaiter.h"

class AggregatedLog;
class UidState;

inline constexpr uint32_t EVENT_ID_CLOUD_CONNECTED = 0x32000139;
inline constexpr uint32_t EVENT_ID_CLOUD_DISCONNECTED = 0x3080021F;
// Event types (low 16 bits) that open and close the connection's local port in containment.
inline constexpr uint16_t EVENT_TYPE_ALLOW_LOCAL_PORT = 655;
inline constexpr uint16_t EVENT_TYPE_RELEASE_LOCAL_PORT = 656;
// Acknowledgements of cloud events waiting for the send thread: at this many the receive thread
// reads nothing more until the send thread has taken some, so a cloud that sends without reading
// meets back-pressure instead of growing the agent's memory.
inline constexpr uint32_t COMMS_MAX_PENDING_ACKS = 4096;
// Each pending acknowledgement is one block of this tag.
inline constexpr uint32_t COMMS_PENDING_ACK_TAG = PoolTag("CmAk");

class Communications
    : public EventSource,
      public Implements<IConfigurable, IActor, IReceiveInterface, ICertificateCheck, IEndpointInfo> {
public:
    explicit Communications(ComponentContext *owner);
    STATUS Initialize();

    // Any interface but the seven it answers: 0xC00000BB.
    STATUS QueryInterface(uint32_t interfaceId, void **object) override;

    STATUS SetConfiguration(const void *config, size_t size) override;
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;
    STATUS Start() override;
    STATUS Stop() override;
    STATUS ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *pointer) override;
    STATUS CheckCertificate(const CountedBuffer *certificate, uint32_t chainLength) override;
    STATUS GetEndpointInfo(UNICODE_STRING *host, uint16_t *port) override;

    // Encodes the event and stores its frame in the outgoing log (the event path of
    // ProcessEvent, also taken by the acknowledgement of cloud requests).
    STATUS QueueEvent(IEventBus *bus, IEvent *event, uint32_t route);

protected:
    ~Communications() override;

private:
    struct PendingAck {
        PendingAck *Next;
        uint8_t Packet[CLOUD_ACK_SIZE];
    };

    // Connection set-up and reports (CommsConnection.cpp).
    STATUS SetupNewSocket(ISocket **socket);
    STATUS ConnectToCloud();
    void IndicateConnectionStatus(bool connected);
    STATUS PublishConnectionStatus(bool connected);
    // Replaces the held socket (under the connection lock) and releases the old one.
    void SetSocket(ISocket *socket);
    void DropConnection(ISocket *socket);
    // 258 (STATUS_TIMEOUT) when the interval passes, STATUS_CANCELLED when stopped, 1 when the
    // extra descriptor turns readable; interval: positive 100-ns units, or negative for none.
    STATUS WaitFor(int extraFd, int64_t interval);
    bool IsStopped();

    // The two threads (CommsThreads.cpp).
    static void SendThread(void *argument);
    static void ReceiveThread(void *argument);
    // Takes a connection, runs the session over it until it ends, then drops the connection,
    // until the link stops.
    void RunConnections(void (Communications::*session)(ISocket *socket));
    void SendSession(ISocket *socket);
    void ReceiveSession(ISocket *socket);
    STATUS FillSendBufferWithEvents();
    uint32_t MoveAcksToSendBuffer();
    STATUS QueueSendAck(uint64_t txid);
    // Waits while COMMS_MAX_PENDING_ACKS acknowledgements wait to be sent; false when stopped.
    bool WaitForAckRoom();
    STATUS ProcessIncomingEvent(const uint8_t *packet, uint32_t size);
    void AcknowledgementReceived(const uint8_t *packet);
    // Doubles the send time-out when acknowledgements stall; false when it passed the ceiling
    // and the connection must be reset.
    bool CheckSendBackoff();

    STATUS ProcessConfigurationLoaded(IEventBus *bus, IEvent *event);
    STATUS AcquireProcessShare();

    static constexpr uint32_t FRAME_TAG = PoolTag("CmFr");
    // The process's outgoing log, and the lock a send thread holds for a whole fill.
    static AggregatedLog *s_Log;
    static OwnedMutex s_WalkLock;

    std::atomic<bool> m_Started{false};
    int m_StopFd = -1;
    QvThreadHandle m_RecvThread{};
    QvThreadHandle m_SendThread{};
    bool m_RecvRunning = false;
    bool m_SendRunning = false;
    std::atomic<bool> m_SendEnded{false};
    CommsTimes m_Times;

    // Endpoint and pins: replaced by SetConfiguration, read by connection attempts and checks.
    OwnedMutex m_ConfigLock;
    CommsConfig m_Config{};
    uint32_t m_KeptValue = 0;
    CloudIds m_Ids{};

    bool m_FirstAttempt = true;
    QvRwLock m_ConnectionLock;
    // m_Socket changes under both locks; event dispatch reads it under the short one only.
    OwnedMutex m_SocketLock;
    ISocket *m_Socket = nullptr;
    std::atomic<int64_t> m_SendTimeout; // read by fills without the lock
    int64_t m_LastAck = 0;
    int64_t m_LastSend = 0;
    uint32_t m_Path = 0;

    QvEvent m_ConfigLoadedEvent{};
    bool m_ConfigLoadedEventReady = false;
    std::atomic<bool> m_ConfigLoaded{false};
    uint32_t m_ConfigFields[4] = {};

    uint8_t *m_RecvBuffer = nullptr;
    uint8_t *m_SendBuffer = nullptr;
    uint32_t m_SendLength = 0;
    bool m_BufferFull = false;

    OwnedMutex m_AckLock;
    PendingAck *m_AckHead = nullptr;
    PendingAck *m_AckTail = nullptr;
    uint32_t m_PendingAcks = 0;
    // Readable once the send thread took acknowledgements from a full list.
    int m_AckRoomFd = -1;
    WaiterRegistry m_AckRegistry{};
    WaiterRegistry m_StopRegistry{};
    bool m_RegistriesReady = false;

    INetworkPolicyManager *m_Policy = nullptr;
    UidState *m_UidState = nullptr;

    // Connection reports, under m_ReportLock.
    OwnedMutex m_ReportLock;
    int m_ReportedState = -1; // none yet, 0 disconnected, 1 connected
    bool m_ReportPending = false;
    bool m_PendingState = false;
    Timestamp m_ConnectionTime = 0;
    Timestamp m_PreviousConnectionTime = 0;
    uint32_t m_FailedAttempts = 0;

    bool m_Counted = false; // holds a share of the process's log and OpenSSL set-up
};
