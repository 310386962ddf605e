// The send and receive threads of the cloud link.
#include <unistd.h>

#include <cstring>

#include "AggregatedLog.h"
#include "CloudExchange.h"
#include "CommsShared.h"
#include "Communications.h"
#include "HostServices.h"
#include "IErrorManager.h"
#include "ProtobufEventDeserializer.h"
#include "SocketTimeouts.h"
#include "Trace.h"

// The flag is set after the last wait of this thread. Stop() keeps signalling the waiter
// registries until it sees the flag, and only then joins.
void Communications::SendThread(void *argument)
{
    auto *comms = static_cast<Communications *>(argument);
    comms->RunConnections(&Communications::SendSession);
    comms->m_SendEnded.store(true);
}

// No ended flag is needed, because this thread does not wait on the registries that Stop() has to
// signal repeatedly.
void Communications::ReceiveThread(void *argument)
{
    static_cast<Communications *>(argument)->RunConnections(&Communications::ReceiveSession);
}

// Runs one session after another, each on its own reference to the shared socket. A session
// returns when its connection should be given up or the object is stopping, and IsStopped() tells
// the two apart.
void Communications::RunConnections(void (Communications::*session)(ISocket *socket))
{
    for (;;) {
        ISocket *socket = nullptr;
        STATUS status = SetupNewSocket(&socket);
        if (status == STATUS_CANCELLED) {
            return;
        }
        if (QV_FAILED(status)) {
            continue;
        }
        (this->*session)(socket);
        // On a stop the reference is simply returned; otherwise the connection is closed first, so
        // that SetupNewSocket makes a new one.
        if (IsStopped()) {
            socket->Release();
            return;
        }
        DropConnection(socket);
    }
}

// Appends waiting acknowledgements behind whatever a failed send left in the buffer and returns
// how many it moved. Those that do not fit stay in the list, in order, for a later round.
uint32_t Communications::MoveAcksToSendBuffer()
{
    uint32_t moved = 0;
    AcquireOwnedMutex(&m_AckLock);
    // Sampled before the list shrinks: the receive thread can be waiting for room only if the
    // limit had been reached.
    bool wasFull = m_PendingAcks >= COMMS_MAX_PENDING_ACKS;
    while (m_AckHead != nullptr && m_SendLength + CLOUD_ACK_SIZE <= CLOUD_MAX_PACKET) {
        PendingAck *ack = m_AckHead;
        m_AckHead = ack->Next;
        if (m_AckHead == nullptr) {
            m_AckTail = nullptr;
        }
        std::memcpy(m_SendBuffer + m_SendLength, ack->Packet, CLOUD_ACK_SIZE);
        m_SendLength += CLOUD_ACK_SIZE;
        FreePool(ack, COMMS_PENDING_ACK_TAG);
        moved++;
    }
    m_PendingAcks -= moved;
    ReleaseOwnedMutex(&m_AckLock);
    // The eventfd keeps its count, so the wake-up is not lost if the receiver has seen the full
    // list but has not started to wait yet.
    if (wasFull && moved != 0) {
        uint64_t one = 1;
        (void)!write(m_AckRoomFd, &one, sizeof(one));
    }
    return moved;
}

// Holds back the receive thread while the list is full. The count is checked again after each
// wake-up, since the descriptor may still carry an older signal. False means a stop or a failed
// poll, and the session ends.
bool Communications::WaitForAckRoom()
{
    for (;;) {
        AcquireOwnedMutex(&m_AckLock);
        bool full = m_PendingAcks >= COMMS_MAX_PENDING_ACKS;
        ReleaseOwnedMutex(&m_AckLock);
        if (!full) {
            return true;
        }
        QV_TRACE(TRACE_INFO, FAC_COMMUNICATIONS, "%u acknowledgements wait to be sent, receiving paused",
                 COMMS_MAX_PENDING_ACKS);
        if (WaitFor(m_AckRoomFd, -1) != MakeStatus(1)) {
            return false;
        }
        // Reading resets the eventfd; left readable, it would make the next wait return at once
        // and the loop spin.
        uint64_t value;
        (void)!read(m_AckRoomFd, &value, sizeof(value));
    }
}

// Allocates and builds the packet before taking the lock, so the send thread is held up only for
// the linking.
STATUS Communications::QueueSendAck(uint64_t txid)
{
    auto *ack = static_cast<PendingAck *>(AllocatePool(PagedPool, sizeof(PendingAck), COMMS_PENDING_ACK_TAG));
    if (ack == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Failed to allocate pool");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ack->Next = nullptr;
    BuildAckPacket(txid, ack->Packet);
    AcquireOwnedMutex(&m_AckLock);
    bool wasEmpty = m_AckHead == nullptr;
    if (wasEmpty) {
        m_AckHead = ack;
    } else {
        m_AckTail->Next = ack;
    }
    m_AckTail = ack;
    // Stays within COMMS_MAX_PENDING_ACKS, because the receive loop checks for room before each
    // packet and a packet adds at most one entry.
    m_PendingAcks++;
    ReleaseOwnedMutex(&m_AckLock);
    // Only the first entry signals; later ones join a list for which the send thread has already
    // been called.
    if (wasEmpty) {
        SignalWaiters(&m_AckRegistry);
    }
    return STATUS_SUCCESS;
}

// Copies the frames that are due into the send buffer, behind anything already there. The log is
// shared by all instances, so the whole walk runs under the static s_WalkLock. STATUS_END_OF_FILE
// is the normal end; success means the walk stopped at a full buffer.
STATUS Communications::FillSendBufferWithEvents()
{
    AcquireOwnedMutex(&s_WalkLock);
    m_BufferFull = false;
    LogFrame *frame = nullptr;
    STATUS status = s_Log->BeginIteration(&frame);
    // An empty log is no obstacle to sending: the buffer may already hold acknowledgements, and
    // SendSession accepts this status.
    if (status == STATUS_END_OF_FILE) {
        ReleaseOwnedMutex(&s_WalkLock);
        return status;
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Error during initial steps: %!STATUS!", status);
    }
    int64_t timeout = m_SendTimeout.load();
    while (frame != nullptr) {
        int64_t now = MonotonicRawNow();
        int64_t last = frame->GetLastSendTime();
        // A frame is due if it was never sent, if its send time lies ahead of the clock, or if the
        // time-out has passed. With a 32 s time-out, a frame sent at 100 s is due again at 132 s
        // unless acknowledged.
        bool due = last == LOG_FRAME_NEVER_SENT || now < last || now - last >= timeout;
        if (!frame->IsAcknowledged() && due) {
            // The frame is left unmarked and so stays due, and m_BufferFull makes the next round
            // skip its waits. QueueEvent refuses frames above CLOUD_MAX_PACKET, so one that fails
            // here does fit an empty buffer.
            if (frame->GetLength() > CLOUD_MAX_PACKET - m_SendLength) {
                m_BufferFull = true;
                frame->Release();
                break;
            }
            // Marked when copied, not when sent. That holds because a failed send keeps the
            // buffer; without the mark, the next fill would add a second copy.
            frame->SetLastSendTime(now);
            frame->IncrementSendCount();
            // The id is written into the frame before the copy, so that the returning
            // acknowledgement can be matched to it.
            WriteFrameTxId(frame->GetData(), frame->GetTxId());
            std::memcpy(m_SendBuffer + m_SendLength, frame->GetData(), frame->GetLength());
            m_SendLength += frame->GetLength();
        }
        frame->Release();
        frame = nullptr;
        status = s_Log->NextFrame(&frame);
        if (QV_FAILED(status) && status != STATUS_END_OF_FILE) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Error getting next frame: %!STATUS!", status);
        }
    }
    s_Log->EndIteration();
    ReleaseOwnedMutex(&s_WalkLock);
    return status;
}

// Compares the last completed send with the last acknowledgement. If the gap exceeds the time-out,
// the time-out doubles: 32, 64, 128, 256 s. The next step, 512 s, is over the limit and gives up
// the connection; SetupNewSocket puts the value back to 32 s for the new one.
bool Communications::CheckSendBackoff()
{
    bool keep = true;
    QvAcquireRwLockExclusive(&m_ConnectionLock);
    int64_t timeout = m_SendTimeout.load();
    if (m_LastSend - m_LastAck > timeout) {
        timeout *= 2;
        if (timeout > m_Times.SendTimeoutMax) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Send backoff at maximum limit, resetting connection");
            keep = false;
        } else {
            QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Backing off send");
        }
        m_SendTimeout.store(timeout);
    }
    QvReleaseRwLock(&m_ConnectionLock);
    return keep;
}

// Acknowledgements go into the buffer first, then due frames, and all of it leaves in one send.
// The thread sleeps only when there was nothing to move and the last fill did not run out of room.
void Communications::SendSession(ISocket *socket)
{
    for (;;) {
        // A fill that stopped on a full buffer left due frames behind: they go out at once.
        if (MoveAcksToSendBuffer() == 0 && !m_BufferFull) {
            Timestamp wait = -m_Times.FrameWait;
            // A new acknowledgement cancels this wait too, so only IsStopped() makes it an end.
            // Otherwise the loop goes on, and the next MoveAcksToSendBuffer picks the
            // acknowledgement up.
            if (s_Log->WaitForFrames(&m_AckRegistry, &wait) == STATUS_CANCELLED && IsStopped()) {
                return;
            }
            // Up to half a second for more frames to gather into the same send.
            Timestamp batching = -m_Times.BatchingWait;
            // Only Stop() signals this registry, so a cancelled wait needs no second test.
            if (s_Log->WaitForUrgentFrames(&m_StopRegistry, &batching) == STATUS_CANCELLED) {
                return;
            }
        }
        STATUS status = FillSendBufferWithEvents();
        // An error or an empty buffer starts another round; bytes already copied stay in place for
        // it.
        if ((QV_FAILED(status) && status != STATUS_END_OF_FILE) || m_SendLength == 0) {
            continue;
        }
        if (!CheckSendBackoff()) {
            return;
        }
        // The send's own time-out follows the back-off, so a slow link is given more time.
        Timestamp timeout = -m_SendTimeout.load();
        status = socket->Send(m_SendBuffer, m_SendLength, m_StopFd, &timeout);
        if (QV_FAILED(status)) {
            // The buffer is kept: it goes out whole, with what joins it, on the next connection.
            QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Send failed, result = %!STATUS!", status);
            return;
        }
        m_SendLength = 0;
        QvAcquireRwLockExclusive(&m_ConnectionLock);
        // The receive thread compares and updates the same times, hence the connection lock.
        m_LastSend = MonotonicRawNow();
        QvReleaseRwLock(&m_ConnectionLock);
    }
}

// An acknowledgement proves the link works, so the send time-out is halved, but not below its
// start: 128 s becomes 64 s, while 32 s would give 16 s and stays at 32 s. This happens before the
// log is asked, so a repeated acknowledgement counts as well.
void Communications::AcknowledgementReceived(const uint8_t *packet)
{
    QvAcquireRwLockExclusive(&m_ConnectionLock);
    int64_t halved = m_SendTimeout.load() / 2;
    if (halved >= m_Times.SendTimeoutStart) {
        QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "Ramping up send");
    } else {
        halved = m_Times.SendTimeoutStart;
    }
    m_SendTimeout.store(halved);
    m_LastAck = MonotonicRawNow();
    QvReleaseRwLock(&m_ConnectionLock);
    uint64_t txid = GetBigEndian64(packet + CLOUD_TXID_OFFSET);
    STATUS status = s_Log->Acknowledge(&txid);
    // Expected after a resend, when both copies of a frame are acknowledged.
    if (status == STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_WARNING, FAC_COMMUNICATIONS, "ACK TxID %I64x already seen, ignoring", txid);
    } else if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Unable to process ACK: %!STATUS!", status);
    }
}

// Returns a failure only if there is no event bus, which ends the session. Trouble with a single
// event is logged and reported as success, so one bad packet does not cost the connection. The
// size must cover at least the event header, or the subtraction below would wrap.
STATUS Communications::ProcessIncomingEvent(const uint8_t *packet, uint32_t size)
{
    uint64_t txid = GetBigEndian64(packet + CLOUD_TXID_OFFSET);
    uint32_t eventId = GetBigEndian32(packet + CLOUD_EVENT_ID_OFFSET);
    void *found = nullptr;
    STATUS status = HostServices::GetEventBusByContext(nullptr, IID_IEventBus, &found);
    if (QV_FAILED(status)) {
        return status;
    }
    auto *bus = static_cast<IEventBus *>(found);
    IEvent *event = nullptr;
    status = EventDeserialize(bus, eventId, packet + CLOUD_EVENT_HEADER_SIZE, size - CLOUD_EVENT_HEADER_SIZE,
                              &event);
    if (QV_FAILED(status)) {
        // Not acknowledged: the cloud sends it again.
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Could not deserialize event: %!STATUS!", status);
        bus->Release();
        return STATUS_SUCCESS;
    }
    const auto *requestId =
        static_cast<const FieldBuffer *>(event->GetFieldPointer(FIELD_ID_CLOUD_REQUEST_ID));
    if (requestId != nullptr) {
        // Has to come before the event is thrown: requestId points into the event, and the bus
        // takes that over.
        status = AcknowledgeCloudRequest(this, bus, requestId, eventId);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Couldn't ack cloud request: %!STATUS!", status);
        }
    }
    // The bus takes the event whatever the outcome. What it could not take is not acknowledged:
    // the cloud sends it again.
    status = bus->QVAsyncEventThrow(event, 1);
    bus->Release();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Could not publish event %08x: %!STATUS!", eventId, status);
        return STATUS_SUCCESS;
    }
    // The transport acknowledgement is queued only after the bus has accepted the event, so a
    // failure before this point leads to a resend instead of a loss.
    status = QueueSendAck(txid);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Could not send ack: %!STATUS!", status);
    }
    return STATUS_SUCCESS;
}

void Communications::ReceiveSession(ISocket *socket)
{
    for (;;) {
        // Checked before reading, so that while acknowledgements pile up, further packets stay in
        // the socket and slow the sender down.
        if (!WaitForAckRoom()) {
            return;
        }
        CloudPacketHeader header{};
        if (QV_FAILED(ReceiveCloudPacket(socket, m_StopFd, m_RecvBuffer, &header))) {
            return;
        }
        // An acknowledgement is not itself acknowledged; otherwise the two sides would answer each
        // other without end.
        if (header.Type == CLOUDPROTO_ACK) {
            AcknowledgementReceived(m_RecvBuffer);
        } else if (QV_FAILED(ProcessIncomingEvent(m_RecvBuffer, header.Size))) {
            return;
        }
    }
}
