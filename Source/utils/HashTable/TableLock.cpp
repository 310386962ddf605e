#include "TableLock.h"

#include <sched.h>

#include "CacheAligned.h"
#include "QvRwLock.h"

namespace {
constexpr uint32_t READER_SLOT_COUNT = 32;
constexpr uint32_t TABLE_LOCK_TAG = PoolTag("QVHl");

std::atomic<uint32_t> g_NextReaderSlot{0};
// Table locks of any table the calling thread holds shared.
thread_local uint32_t t_SharedHeld = 0;
} // namespace

struct alignas(CACHE_LINE_SIZE) TableLock::ReaderSlot {
    std::atomic<int32_t> Readers;
};

STATUS TableLock::Initialize()
{
    void *slots =
        QvAllocateCacheAligned(NonPagedPool, sizeof(ReaderSlot) * READER_SLOT_COUNT, TABLE_LOCK_TAG);
    if (slots == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Slots = static_cast<ReaderSlot *>(slots);
    for (uint32_t i = 0; i < READER_SLOT_COUNT; i++) {
        new (&m_Slots[i]) ReaderSlot{{0}};
    }
    pthread_mutex_init(&m_WriterMutex, nullptr);
    return STATUS_SUCCESS;
}

void TableLock::Destroy()
{
    if (m_Slots == nullptr) {
        return;
    }
    pthread_mutex_destroy(&m_WriterMutex);
    QvFreeCacheAligned(m_Slots, TABLE_LOCK_TAG);
    m_Slots = nullptr;
}

// A thread keeps its slot for life, so the unlock always finds the counter its lock raised.
TableLock::ReaderSlot &TableLock::SlotOfCurrentThread()
{
    thread_local uint32_t slot = g_NextReaderSlot.fetch_add(1, std::memory_order_relaxed) % READER_SLOT_COUNT;
    return m_Slots[slot];
}

void TableLock::LockShared()
{
    ReaderSlot &slot = SlotOfCurrentThread();
    for (;;) {
        // Announce first, then look for a writer; the writer does the mirror image, so at least
        // one of the two sees the other.
        slot.Readers.fetch_add(1, std::memory_order_seq_cst);
        uint32_t writer = m_Writer.load(std::memory_order_seq_cst);
        if (writer == NoWriter || (writer == WriterDraining && t_SharedHeld > 0)) {
            t_SharedHeld++;
            return;
        }
        slot.Readers.fetch_sub(1, std::memory_order_release);
        // Sleep until the writer is done instead of spinning against it.
        pthread_mutex_lock(&m_WriterMutex);
        pthread_mutex_unlock(&m_WriterMutex);
    }
}

bool TableLock::CurrentThreadHoldsShared()
{
    return t_SharedHeld > 0;
}

void TableLock::UnlockShared()
{
    t_SharedHeld--;
    SlotOfCurrentThread().Readers.fetch_sub(1, std::memory_order_release);
}

bool TableLock::ReadersDrained()
{
    for (uint32_t i = 0; i < READER_SLOT_COUNT; i++) {
        if (m_Slots[i].Readers.load(std::memory_order_seq_cst) != 0) {
            return false;
        }
    }
    return true;
}

void TableLock::LockExclusive()
{
    pthread_mutex_lock(&m_WriterMutex);
    m_Writer.store(WriterDraining, std::memory_order_seq_cst);
    for (;;) {
        while (!ReadersDrained()) {
            sched_yield();
        }
        // A nested reader may have come in after the scan; holding is declared first and the
        // counters checked again, so either it sees the writer hold or the writer sees it.
        m_Writer.store(WriterHolding, std::memory_order_seq_cst);
        if (ReadersDrained()) {
            break;
        }
        m_Writer.store(WriterDraining, std::memory_order_seq_cst);
    }
    m_Owner.store(QvCurrentThreadId(), std::memory_order_relaxed);
}

void TableLock::UnlockExclusive()
{
    m_Owner.store(0, std::memory_order_relaxed);
    m_Writer.store(NoWriter, std::memory_order_seq_cst);
    pthread_mutex_unlock(&m_WriterMutex);
}
