/*
 * Collects outgoing data in several logs ordered by priority and hands it to a reader as frames
 * that stay in flight until they are acknowledged. Add stamps a block with a transaction id and
 * appends it to a log; a walk from BeginIteration through NextFrame to EndIteration first repeats
 * the frames in flight and then reads new blocks, highest priority first. Acknowledge finds a
 * frame by its id, and a block goes back to its log once all its frames are acknowledged, or at
 * the end of the walk if one is running. The in-flight lock guards the list, the cursor and the
 * counts, while the log slots are filled under the table lock and read without it. Initialize has
 * to succeed before frames are added or waited for.
 */
#include "AggregatedLog.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "Trace.h"

namespace {

constexpr uint32_t HOLDER_TAG = PoolTag("QVLh");
constexpr uint32_t RECORD_TAG = PoolTag("QVLr");

struct StartRow {
    uint32_t Priority;
    bool Urgent;
};
// Two logs exist from the start: an ordinary one at priority 0 and an urgent one at priority 3,
// each in slot 0 of its priority.
constexpr StartRow START_TABLE[] = {{0, false}, {3, true}};

} // namespace

// One frame in flight. It is linked both in the list of all frames and in the list of its block,
// so it must be taken out of both before it is freed.
struct AggregatedLog::Holder {
    LIST_ENTRY InFlightLink; // first: the in-flight list links holders by it
    LIST_ENTRY RecordLink;
    // The holder keeps one reference, given back in ReleaseRecord; frames handed to a reader carry
    // a further one.
    LogFrame *Frame;
    BlockRecord *Record;
    bool Urgent;
};

// A block read from a log and the holders of its frames. The log's own blocks hold one frame
// each, so the first frame's holder comes with the record; further ones are allocated. The
// holders of one record lie side by side in the in-flight list: they are linked in together and
// leave together.
struct AggregatedLog::BlockRecord {
    LogBlock *Block;
    VolatileLog *Log;
    LIST_ENTRY Holders;
    // Counts the frames of this block still to be acknowledged. At 0 the block may be released,
    // which a running walk puts off.
    uint32_t Unacknowledged;
    Holder First;
};

AggregatedLog::AggregatedLog(uint32_t blocksPerLog) : m_BlocksPerLog(blocksPerLog)
{
    QvInitializeRwLock(&m_TableLock);
    InitializeOwnedMutex(&m_InFlightLock);
    InitializeListHead(&m_InFlight);
    // A cursor on the list head means that no frame in flight is left to repeat and that the next
    // one has to be read from a log.
    m_Cursor = &m_InFlight;
}

AggregatedLog::~AggregatedLog()
{
    // The blocks go with their logs.
    while (!IsListEmpty(&m_InFlight)) {
        // Records go before the logs because they point to blocks and logs. ReleaseRecord takes
        // the holder off the list, so the loop ends.
        ReleaseRecord(reinterpret_cast<Holder *>(m_InFlight.Flink)->Record, false);
    }
    for (auto &priority : m_Slots) {
        for (Slot &slot : priority) {
            VolatileLog *log = slot.Log.load(std::memory_order_relaxed);
            if (log != nullptr) {
                // The waiters are members of this object and a log may outlive it through other
                // references, so its registry must not keep pointing to them.
                UnregisterWaiter(log->GetRegistry(), &m_AllLogs);
                UnregisterWaiter(log->GetRegistry(), &m_UrgentLogs);
                log->Release();
            }
        }
    }
    // If setting up the waiters failed, either none was made or Initialize has already destroyed
    // the first one, and there is nothing to destroy here.
    if (m_WaitersReady) {
        DestroyWaiter(&m_AllLogs);
        DestroyWaiter(&m_UrgentLogs);
    }
    DestroyOwnedMutex(&m_InFlightLock);
    QvDestroyRwLock(&m_TableLock);
}

STATUS AggregatedLog::Initialize()
{
    STATUS status = InitializeWaiter(&m_AllLogs, false);
    if (QV_SUCCESS(status)) {
        status = InitializeWaiter(&m_UrgentLogs, false);
        if (QV_FAILED(status)) {
            // Undoes the first waiter so that a failure leaves neither, which is what the unset
            // m_WaitersReady tells the destructor.
            DestroyWaiter(&m_AllLogs);
        }
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_OUTGOING_LOG, "Failed to create log: %!STATUS!", status);
        return status;
    }
    // Set before the logs are made: from here on the destructor must destroy the waiters, even
    // when a log below fails.
    m_WaitersReady = true;
    for (const StartRow &row : START_TABLE) {
        VolatileLog *log = nullptr;
        status = CreateVolatileLog(&log, m_BlocksPerLog);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_OUTGOING_LOG, "Failed to create log: %!STATUS!", status);
            return status;
        }
        status = AddLog(row.Priority, row.Urgent, 0, log);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_OUTGOING_LOG, "Failed to add log: %!STATUS!", status);
            // AddLog takes over the reference only when it succeeds. A log added in an earlier
            // round stays in its slot and is released by the destructor.
            log->Release();
            return status;
        }
    }
    return STATUS_SUCCESS;
}

STATUS CreateAndInitializeAggregatedLog(AggregatedLog **log, uint32_t blocksPerLog)
{
    auto *created = new AggregatedLog(blocksPerLog);
    if (created == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_OUTGOING_LOG, "Communications::AggregatedLog failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = created->Initialize();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_OUTGOING_LOG, "Communications::AggregatedLog::Initialize failed:%!STATUS!",
                 status);
        // The destructor copes with a partly initialized object, so dropping the reference is the
        // whole cleanup. The caller's pointer is written only on success.
        created->Release();
        return status;
    }
    *log = created;
    return STATUS_SUCCESS;
}

// Puts a log into one of the two slots of a priority and takes over the caller's reference on
// success. On failure the reference stays with the caller.
STATUS AggregatedLog::AddLog(uint32_t priority, bool urgent, uint32_t slot, VolatileLog *log)
{
    if (priority >= LOG_PRIORITIES) {
        QV_TRACE(TRACE_ERROR, FAC_OUTGOING_LOG, "Log priority too large: %d", priority);
        return STATUS_INVALID_PARAMETER;
    }
    QvAcquireRwLockExclusive(&m_TableLock);
    m_Urgent[priority].store(urgent, std::memory_order_relaxed);
    Slot &target = m_Slots[priority][slot & 1];
    if (target.Log.load(std::memory_order_relaxed) != nullptr) {
        QvReleaseRwLock(&m_TableLock);
        QV_TRACE(TRACE_ERROR, FAC_OUTGOING_LOG, "Log already present: %d", slot);
        return STATUS_INVALID_PARAMETER;
    }
    // The low bit is the slot and the upper four bits are the priority: slot 1 at priority 3 gives
    // 0x31. TakeBlock shifts the priority out again.
    target.SlotByte = uint8_t((slot & 1) | priority << 4);
    RegisterWaiter(log->GetRegistry(), &m_AllLogs);
    if (urgent) {
        RegisterWaiter(log->GetRegistry(), &m_UrgentLogs);
    }
    // Last: whoever sees the log sees its slot byte and the waiters registered with it.
    target.Log.store(log, std::memory_order_release);
    QvReleaseRwLock(&m_TableLock);
    return STATUS_SUCCESS;
}

// Copes with a full or failing log by trying the next slot and then the next lower priority.
// Without the high-priority route bit only priority 0 is tried, so ordinary data cannot take room
// in the logs above it.
STATUS AggregatedLog::Add(const void *data, uint32_t length, uint32_t routeHigh)
{
    LogBlock *block = CreateLogBlock(data, length);
    if (block == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_OUTGOING_LOG, "Failed to allocate log block");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    int highest = (routeHigh & LOG_ROUTE_HIGH_PRIORITY) != 0 ? int(LOG_PRIORITIES) - 1 : 0;
    for (int priority = highest; priority >= 0; priority--) {
        for (const Slot &slot : m_Slots[priority]) {
            VolatileLog *log = slot.Log.load(std::memory_order_acquire);
            if (log == nullptr) {
                continue;
            }
            // Each attempt draws a new number, so a failed append leaves a gap in the sequence.
            // Ids are unique but need not be consecutive.
            uint64_t sequence = m_Sequence.fetch_add(1, std::memory_order_relaxed) + 1;
            // The id is the sequence above the slot byte: sequence 5 for slot 0 of priority 3
            // gives 0x530. It is set before the append, because a reader may take the block as
            // soon as it is in the log.
            SetBlockTxId(block, sequence << 8 | slot.SlotByte);
            STATUS status = log->AppendBlock(block);
            if (QV_SUCCESS(status)) {
                // The log owns the block from here, so it must not be touched or freed any more.
                return status;
            }
        }
    }
    FreeLogBlock(block);
    return STATUS_UNSUCCESSFUL;
}

// Starts a walk at the oldest frame in flight, so whatever was sent but not yet released is handed
// out again before anything new. The caller gets a reference to the frame.
STATUS AggregatedLog::BeginIteration(LogFrame **frame)
{
    AcquireOwnedMutex(&m_InFlightLock);
    m_Cursor = m_InFlight.Flink;
    STATUS status = GetNextFrame(frame);
    // Without a first frame there is no walk, and acknowledgements may go on releasing blocks at
    // once.
    m_Walking = QV_SUCCESS(status);
    ReleaseOwnedMutex(&m_InFlightLock);
    return status;
}

// Valid only after a successful BeginIteration. Reaching the end does not close the walk;
// EndIteration still has to be called, or acknowledged blocks would stay in the list.
STATUS AggregatedLog::NextFrame(LogFrame **frame)
{
    AcquireOwnedMutex(&m_InFlightLock);
    STATUS status = m_Walking ? GetNextFrame(frame) : STATUS_INVALID_PARAMETER;
    ReleaseOwnedMutex(&m_InFlightLock);
    return status;
}

void AggregatedLog::EndIteration()
{
    AcquireOwnedMutex(&m_InFlightLock);
    // The walk is closed and the cursor moved to the head before draining, since draining frees
    // holders the cursor could still point to.
    m_Walking = false;
    m_Cursor = &m_InFlight;
    DrainAcknowledged();
    ReleaseOwnedMutex(&m_InFlightLock);
}

// Under the in-flight lock: the frame at the cursor, or the first frame of a newly read block.
STATUS AggregatedLog::GetNextFrame(LogFrame **frame)
{
    if (m_Cursor != &m_InFlight) {
        Holder *holder = reinterpret_cast<Holder *>(m_Cursor);
        m_Cursor = m_Cursor->Flink;
        // This reference belongs to the caller and keeps the frame alive even if it is
        // acknowledged and its holder freed meanwhile.
        holder->Frame->AddRef();
        *frame = holder->Frame;
        return STATUS_SUCCESS;
    }
    return ReadNewFrame(frame);
}

STATUS AggregatedLog::ReadNewFrame(LogFrame **frame)
{
    // The cap is tested before a block is read, so a block with several frames can carry the count
    // past it. Reaching the cap looks like an empty log to the caller, and Acknowledge wakes the
    // readers once the count falls below it.
    if (m_Unacknowledged >= LOG_IN_FLIGHT_CAP) {
        return STATUS_END_OF_FILE;
    }
    // The range between the two limits is kept for urgent frames, so a pile of unacknowledged
    // ordinary ones cannot hold them up.
    bool urgentOnly = m_Unacknowledged >= LOG_URGENT_ONLY_FROM;
    for (int priority = int(LOG_PRIORITIES) - 1; priority >= 0; priority--) {
        if (urgentOnly && !m_Urgent[priority].load(std::memory_order_relaxed)) {
            continue;
        }
        for (int slot = int(LOG_SLOTS) - 1; slot >= 0; slot--) {
            const Slot &source = m_Slots[priority][slot];
            VolatileLog *log = source.Log.load(std::memory_order_acquire);
            if (log == nullptr) {
                continue;
            }
            LogBlock *block = nullptr;
            STATUS status = log->ReadBlock(&block);
            if (status == STATUS_END_OF_FILE) {
                continue;
            }
            // One failing log does not stop the others from being read.
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_OUTGOING_LOG, "Failed to get frame from log: %!STATUS!", status);
                continue;
            }
            return TakeBlock(block, log, source.SlotByte, frame);
        }
    }
    return STATUS_END_OF_FILE;
}

// Turns a block just read into holders at the end of the in-flight list and returns its first
// frame. The other frames of the block come from the following GetNextFrame calls.
STATUS AggregatedLog::TakeBlock(LogBlock *block, VolatileLog *log, uint8_t slotByte, LogFrame **first)
{
    auto *record = static_cast<BlockRecord *>(AllocatePool(NonPagedPool, sizeof(BlockRecord), RECORD_TAG));
    if (record == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_OUTGOING_LOG, "Failed to allocate block");
        // False hands the block back without the removal that an acknowledged block gets with
        // true.
        log->ReleaseBlock(block, false);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->Block = block;
    record->Log = log;
    InitializeListHead(&record->Holders);
    record->Unacknowledged = 0;
    // Kept in each holder, so the urgent count goes down by exactly what it went up even if AddLog
    // later changes the setting of this priority.
    bool urgent = m_Urgent[slotByte >> 4].load(std::memory_order_relaxed);
    Holder *firstHolder = nullptr;
    size_t offset = sizeof(LogBlock);
    LogBlockFrame place;
    for (uint32_t i = 0; i < block->FrameCount && ReadBlockFrame(block, &offset, &place); i++) {
        Holder *holder = i == 0
                             ? &record->First
                             : static_cast<Holder *>(AllocatePool(NonPagedPool, sizeof(Holder), HOLDER_TAG));
        if (holder == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_OUTGOING_LOG, "Failed to allocate frame holder");
            break;
        }
        // Set before the frame is made, because FreeHolder compares the holder with the first one
        // of its record.
        holder->Record = record;
        uint64_t txid;
        // Copied bytewise, since the field may lie at an unaligned place inside the block.
        std::memcpy(&txid, place.TxIdField, sizeof(txid));
        holder->Frame = new LogFrame(place.Data, place.Length, txid);
        if (holder->Frame == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_OUTGOING_LOG, "Failed to allocate frame");
            FreeHolder(holder);
            break;
        }
        holder->Urgent = urgent;
        InsertTailList(&record->Holders, &holder->RecordLink);
        InsertTailList(&m_InFlight, &holder->InFlightLink);
        record->Unacknowledged++;
        m_Unacknowledged++;
        if (urgent) {
            m_UrgentUnacknowledged.fetch_add(1, std::memory_order_relaxed);
        }
        if (firstHolder == nullptr) {
            firstHolder = holder;
        }
    }
    // No holder was linked, so neither the list nor the counts need undoing and freeing the record
    // is enough.
    if (firstHolder == nullptr) {
        FreePool(record, RECORD_TAG);
        log->ReleaseBlock(block, false);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The walk goes on behind the first new frame.
    m_Cursor = firstHolder->InFlightLink.Flink;
    // The second reference is for the caller; the holder keeps the one from creation.
    firstHolder->Frame->AddRef();
    *first = firstHolder->Frame;
    return STATUS_SUCCESS;
}

// Searches the frames in flight from the oldest on. An id that is unknown or already acknowledged
// gives STATUS_NOT_FOUND, so a repeated acknowledgement cannot lower the counts twice.
STATUS AggregatedLog::Acknowledge(const uint64_t *txid)
{
    AcquireOwnedMutex(&m_InFlightLock);
    for (LIST_ENTRY *entry = m_InFlight.Flink; entry != &m_InFlight; entry = entry->Flink) {
        Holder *holder = reinterpret_cast<Holder *>(entry);
        if (holder->Frame->GetTxId() != *txid || holder->Frame->IsAcknowledged()) {
            continue;
        }
        holder->Frame->MarkAcknowledged();
        // Below a cap again: frames held back in the logs may be read now.
        bool belowCap = m_Unacknowledged == LOG_IN_FLIGHT_CAP || m_Unacknowledged == LOG_URGENT_ONLY_FROM;
        m_Unacknowledged--;
        if (holder->Urgent) {
            m_UrgentUnacknowledged.fetch_sub(1, std::memory_order_relaxed);
        }
        // A walk holds the in-flight list as it is: the block then leaves at its end.
        BlockRecord *record = holder->Record;
        // The count goes down in either case because the decrement comes first in the condition.
        // Only the release waits for the end of a walk, as the cursor may point into this very
        // block.
        if (--record->Unacknowledged == 0 && !m_Walking) {
            ReleaseRecord(record, true);
        }
        ReleaseOwnedMutex(&m_InFlightLock);
        // The wake comes after the lock is released, because a woken reader needs that lock to
        // begin its walk. It happens just when a limit is crossed: at exactly the cap, this
        // acknowledgement makes room for the next read.
        if (belowCap) {
            WakeReaders();
        }
        return STATUS_SUCCESS;
    }
    ReleaseOwnedMutex(&m_InFlightLock);
    return STATUS_NOT_FOUND;
}

// Wakes a reader waiting for frames as a new frame would: every log's registry is signalled.
void AggregatedLog::WakeReaders()
{
    for (auto &priority : m_Slots) {
        for (Slot &slot : priority) {
            VolatileLog *log = slot.Log.load(std::memory_order_acquire);
            if (log != nullptr) {
                SignalWaiters(log->GetRegistry());
            }
        }
    }
}

// Under the in-flight lock, outside a walk: lets go of every block whose frames are all
// acknowledged, wherever it lies in the list.
void AggregatedLog::DrainAcknowledged()
{
    LIST_ENTRY *entry = m_InFlight.Flink;
    while (entry != &m_InFlight) {
        BlockRecord *record = reinterpret_cast<Holder *>(entry)->Record;
        // Moves past all neighbouring holders of the record first, since releasing it frees them
        // and entry would otherwise point into freed memory.
        do {
            entry = entry->Flink;
        } while (entry != &m_InFlight && reinterpret_cast<Holder *>(entry)->Record == record);
        if (record->Unacknowledged == 0) {
            ReleaseRecord(record, true);
        }
    }
}

void AggregatedLog::FreeHolder(Holder *holder)
{
    // The first holder is part of the record and is freed with it; the others have memory of their
    // own.
    if (holder != &holder->Record->First) {
        FreePool(holder, HOLDER_TAG);
    }
}

// Under the in-flight lock: unlinks the record's frames, and with removeBlock frees its block.
void AggregatedLog::ReleaseRecord(BlockRecord *record, bool removeBlock)
{
    while (!IsListEmpty(&record->Holders)) {
        // RecordLink is not the first member, so its offset has to be subtracted to get from the
        // link to the holder.
        auto *holder = reinterpret_cast<Holder *>(reinterpret_cast<char *>(record->Holders.Flink) -
                                                  offsetof(Holder, RecordLink));
        RemoveEntryList(&holder->InFlightLink);
        RemoveEntryList(&holder->RecordLink);
        // Acknowledged frames were already taken off the counts in Acknowledge. Unacknowledged
        // ones turn up when the destructor drops what is still in flight.
        if (!holder->Frame->IsAcknowledged()) {
            m_Unacknowledged--;
            if (holder->Urgent) {
                m_UrgentUnacknowledged.fetch_sub(1, std::memory_order_relaxed);
            }
        }
        holder->Frame->Release();
        FreeHolder(holder);
    }
    if (removeBlock) {
        record->Log->ReleaseBlock(record->Block, true);
    }
    FreePool(record, RECORD_TAG);
}

// Waits for the logs the waiter is registered with and, for the length of this call, for the extra
// registry too. A wake from the extra registry comes back as STATUS_CANCELLED, so a caller can be
// stopped without a frame having arrived.
STATUS AggregatedLog::Wait(Waiter *waiter, WaiterRegistry *extra, const Timestamp *timeout)
{
    uint64_t extraSequence = RegisterWaiter(extra, waiter);
    // A relative timeout is negative and counts units of 100 nanoseconds: -50,000,000 becomes
    // 50,000,000 / 10,000 = 5000 milliseconds. The limit on the next line keeps a very long wait
    // from wrapping when it is cut to 32 bits.
    uint64_t milliseconds = timeout == nullptr ? QV_WAIT_INFINITE : (0 - uint64_t(*timeout)) / 10000;
    uint64_t woken = WaitOnWaiter(waiter, uint32_t(std::min<uint64_t>(milliseconds, QV_WAIT_INFINITE - 1)));
    UnregisterWaiter(extra, waiter);
    if (woken == WAITER_RESULT_TIMEOUT) {
        return STATUS_TIMEOUT;
    }
    // Seen as a signed number, a negative result is a failure status and not the sequence of a
    // wake.
    if (int64_t(woken) < 0) {
        return STATUS(woken);
    }
    return extraSequence != 0 && woken == extraSequence ? STATUS_CANCELLED : STATUS_SUCCESS;
}

STATUS AggregatedLog::WaitForFrames(WaiterRegistry *extra, const Timestamp *timeout)
{
    return Wait(&m_AllLogs, extra, timeout);
}

STATUS AggregatedLog::WaitForUrgentFrames(WaiterRegistry *extra, const Timestamp *timeout)
{
    // This waiter is registered only with logs added as urgent, so a block appended to an ordinary
    // log does not end the wait.
    return Wait(&m_UrgentLogs, extra, timeout);
}

uint32_t AggregatedLog::GetUrgentInFlightCount()
{
    QvAcquireRwLockShared(&m_TableLock);
    // The count is atomic, so it is read without the in-flight lock and may already be changing
    // while it is returned.
    uint32_t count = m_UrgentUnacknowledged.load(std::memory_order_relaxed);
    QvReleaseRwLock(&m_TableLock);
    return count;
}
