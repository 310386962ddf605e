// The outgoing event log (Communications::AggregatedLog): every event frame the cloud link has to
// deliver stays here until the cloud acknowledges it. Up to four priorities with two slots each,
// every slot a VolatileLog; event-bus threads add frames, the send thread walks the frames in
// flight and reads new ones, the receive thread marks frames acknowledged by TxID.
//
// TxID = sequence << 8 | priority << 4 | slot, the sequence counted from 1 across the process.
// A block leaves its log as soon as all its frames are acknowledged, whatever lies before it, so
// a frame the cloud never acknowledges holds only its own block (and is still sent again).
// At most 500 unacknowledged frames are in flight, and from 400 on only urgent priorities are
// read.
//
// Every frame passes here on its way out, so each step takes as few locks as it can: an adder
// only its log's, the walk and the acknowledgements the in-flight lock and the log of the block
// they read or let go of. The table changes only while logs are added and is read without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "LogFrame.h"
#include "ObjectBase.h"
#include "OwnedMutex.h"
#include "QvRwLock.h"
#include "QvWaiter.h"
#include "VolatileLog.h"

inline constexpr uint32_t LOG_PRIORITIES = 4;
inline constexpr uint32_t LOG_SLOTS = 2;
inline constexpr uint32_t LOG_IN_FLIGHT_CAP = 500;
inline constexpr uint32_t LOG_URGENT_ONLY_FROM = 400;
// Bit 31 of the route value's high half: try the highest priority that has a log.
inline constexpr uint32_t LOG_ROUTE_HIGH_PRIORITY = 0x80000000;

class AggregatedLog : public Implements<> {
public:
    // blocksPerLog: the limit of each log of the start table.
    explicit AggregatedLog(uint32_t blocksPerLog = VOLATILE_LOG_LIMIT);
    STATUS Initialize();

    // Starts a walk and returns its first frame; STATUS_END_OF_FILE when there is none.
    virtual STATUS BeginIteration(LogFrame **frame);
    // The next frame of the walk; STATUS_INVALID_PARAMETER when no walk is active.
    virtual STATUS NextFrame(LogFrame **frame);
    // Ends the walk and lets go of the blocks whose frames are all acknowledged.
    virtual void EndIteration();
    // Stores a copy of the frame (routeHigh: the route value's high half, unshifted).
    virtual STATUS Add(const void *data, uint32_t length, uint32_t routeHigh);
    // STATUS_NOT_FOUND when no unacknowledged frame in flight has that TxID.
    virtual STATUS Acknowledge(const uint64_t *txid);
    // Wait for a new frame in any log (or, urgent, in an urgent priority's log) or a signal of
    // the extra registry: 0 for a frame, STATUS_CANCELLED for the extra registry,
    // STATUS_TIMEOUT when the time runs out (a negative 100-ns interval).
    virtual STATUS WaitForFrames(WaiterRegistry *extra, const Timestamp *timeout);
    virtual STATUS WaitForUrgentFrames(WaiterRegistry *extra, const Timestamp *timeout);
    virtual uint32_t GetUrgentInFlightCount();

    STATUS AddLog(uint32_t priority, bool urgent, uint32_t slot, VolatileLog *log);

protected:
    ~AggregatedLog() override;

private:
    struct BlockRecord;
    struct Holder;
    // Written once by AddLog under the table lock and never taken back while the log lives:
    // adders and the walk read the table without that lock, the log pointer published last.
    struct Slot {
        std::atomic<VolatileLog *> Log{nullptr};
        uint8_t SlotByte = 0;
    };

    STATUS GetNextFrame(LogFrame **frame);
    STATUS ReadNewFrame(LogFrame **frame);
    STATUS TakeBlock(LogBlock *block, VolatileLog *log, uint8_t slotByte, LogFrame **first);
    void WakeReaders();
    void DrainAcknowledged();
    void ReleaseRecord(BlockRecord *record, bool removeBlock);
    static void FreeHolder(Holder *holder);
    STATUS Wait(Waiter *waiter, WaiterRegistry *extra, const Timestamp *timeout);

    const uint32_t m_BlocksPerLog;
    QvRwLock m_TableLock;
    std::atomic<bool> m_Urgent[LOG_PRIORITIES] = {};
    Slot m_Slots[LOG_PRIORITIES][LOG_SLOTS];
    std::atomic<uint64_t> m_Sequence{0};

    OwnedMutex m_InFlightLock;
    LIST_ENTRY m_InFlight;
    uint32_t m_Unacknowledged = 0;
    std::atomic<uint32_t> m_UrgentUnacknowledged{0};
    bool m_Walking = false;
    LIST_ENTRY *m_Cursor = nullptr; // the next holder of the walk, or &m_InFlight at its end

    Waiter m_AllLogs{};
    Waiter m_UrgentLogs{};
    bool m_WaitersReady = false;
};

// A log with the start table: priority 0 (not urgent) and priority 3 (urgent), one VolatileLog
// of blocksPerLog blocks in slot 0 of each.
STATUS CreateAndInitializeAggregatedLog(AggregatedLog **log, uint32_t blocksPerLog = VOLATILE_LOG_LIMIT);
