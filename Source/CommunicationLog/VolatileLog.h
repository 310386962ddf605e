// VolatileLog: one slot of the outgoing event log, a FIFO of blocks kept in memory with a read
// cursor (the next block not yet handed out). Appends wake the waiters registered with it.
// It holds at most 20000 blocks, read or not; from 10000 on, appends still succeed but say so.
// (A smaller limit, with the high-water mark at its half, keeps tests of a full log small.)
#pragma once

#include <atomic>
#include <cstdint>

#include "LogBlock.h"
#include "ObjectBase.h"
#include "OwnedMutex.h"
#include "QvWaiter.h"

inline constexpr uint32_t VOLATILE_LOG_LIMIT = 20000;
// An append that found the log holding half its limit of blocks or more.
inline constexpr STATUS STATUS_QV_LOG_HIGH_WATER = MakeStatus(0x6002000E);

class VolatileLog : public Implements<> {
public:
    explicit VolatileLog(uint32_t limit = VOLATILE_LOG_LIMIT);
    STATUS Initialize();

    // Hands out the block at the read cursor and moves the cursor on; STATUS_END_OF_FILE when
    // every block was handed out (pending wake-ups are then taken back).
    virtual STATUS ReadBlock(LogBlock **block);
    // With remove set, unlinks and frees the block; otherwise nothing.
    virtual void ReleaseBlock(LogBlock *block, bool remove);
    // Takes the block; STATUS_LOG_FULL (block not taken) at the limit, STATUS_QV_LOG_HIGH_WATER
    // from the high-water mark on.
    virtual STATUS AppendBlock(LogBlock *block);
    virtual WaiterRegistry *GetRegistry();

    uint32_t Count();

protected:
    ~VolatileLog() override;

private:
    const uint32_t m_Limit;
    const uint32_t m_HighWater;
    OwnedMutex m_Lock;
    LIST_ENTRY m_Blocks;
    LIST_ENTRY *m_Cursor; // &m_Blocks when none
    uint32_t m_Count = 0;
    // Blocks from the cursor on, written under the lock only: a read finds an empty log without it.
    std::atomic<uint32_t> m_Unread{0};
    WaiterRegistry m_Registry{};
    bool m_RegistryReady = false;
};

STATUS CreateVolatileLog(VolatileLog **log, uint32_t limit = VOLATILE_LOG_LIMIT);
