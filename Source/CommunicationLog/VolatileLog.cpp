#include "VolatileLog.h"

#include "Trace.h"

namespace {
// The all-logs waiter and the urgent waiter of the aggregated log.
constexpr uint32_t REGISTRY_SLOTS = 2;
} // namespace

VolatileLog::VolatileLog(uint32_t limit) : m_Limit(limit), m_HighWater(limit / 2)
{
    InitializeOwnedMutex(&m_Lock);
    InitializeListHead(&m_Blocks);
    m_Cursor = &m_Blocks;
}

VolatileLog::~VolatileLog()
{
    while (!IsListEmpty(&m_Blocks)) {
        FreeLogBlock(BlockFromLink(RemoveHeadList(&m_Blocks)));
    }
    if (m_RegistryReady) {
        DestroyWaiterRegistry(&m_Registry);
    }
    DestroyOwnedMutex(&m_Lock);
}

STATUS VolatileLog::Initialize()
{
    // The aggregated log's sender sleeps while it may not read more: wake-ups are not counted.
    STATUS status = InitializeWaiterRegistry(WAITER_MODE_WAKE, REGISTRY_SLOTS, &m_Registry);
    m_RegistryReady = QV_SUCCESS(status);
    return status;
}

STATUS CreateVolatileLog(VolatileLog **log, uint32_t limit)
{
    auto *created = new VolatileLog(limit);
    STATUS status = created != nullptr ? created->Initialize() : STATUS_INSUFFICIENT_RESOURCES;
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_OUTGOING_LOG, "Communications::VolatileLog failed:%!STATUS!", status);
        if (created != nullptr) {
            created->Release();
        }
        return status;
    }
    *log = created;
    return STATUS_SUCCESS;
}

STATUS VolatileLog::ReadBlock(LogBlock **block)
{
    // The walk asks every log in turn for each new frame: an empty one answers without its lock.
    // An append racing this check is read by the next walk, which its signal starts.
    bool empty = m_Unread.load(std::memory_order_acquire) == 0;
    if (!empty) {
        AcquireOwnedMutex(&m_Lock);
        empty = m_Cursor == &m_Blocks;
        if (!empty) {
            *block = BlockFromLink(m_Cursor);
            m_Cursor = m_Cursor->Flink;
            m_Unread.store(m_Unread.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        }
        ReleaseOwnedMutex(&m_Lock);
    }
    if (empty) {
        ResetWaiters(&m_Registry);
        return STATUS_END_OF_FILE;
    }
    return STATUS_SUCCESS;
}

void VolatileLog::ReleaseBlock(LogBlock *block, bool remove)
{
    if (!remove) {
        return;
    }
    AcquireOwnedMutex(&m_Lock);
    if (m_Cursor == &block->Link) {
        m_Cursor = m_Cursor->Flink;
        m_Unread.store(m_Unread.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
    RemoveEntryList(&block->Link);
    m_Count--;
    ReleaseOwnedMutex(&m_Lock);
    FreeLogBlock(block);
}

STATUS VolatileLog::AppendBlock(LogBlock *block)
{
    AcquireOwnedMutex(&m_Lock);
    uint32_t before = m_Count;
    if (before >= m_Limit) {
        ReleaseOwnedMutex(&m_Lock);
        return STATUS_LOG_FULL;
    }
    InsertTailList(&m_Blocks, &block->Link);
    if (m_Cursor == &m_Blocks) {
        m_Cursor = &block->Link;
    }
    m_Count++;
    m_Unread.store(m_Unread.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    ReleaseOwnedMutex(&m_Lock);
    SignalWaiters(&m_Registry);
    return before >= m_HighWater ? STATUS_QV_LOG_HIGH_WATER : STATUS_SUCCESS;
}

WaiterRegistry *VolatileLog::GetRegistry()
{
    return &m_Registry;
}

uint32_t VolatileLog::Count()
{
    AcquireOwnedMutex(&m_Lock);
    uint32_t count = m_Count;
    ReleaseOwnedMutex(&m_Lock);
    return count;
}
