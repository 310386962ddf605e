#include "TableLock.h"

#include <sched.h>

#include "CacheAligned.h"
#include "QvRwLock.h"

namespace {
constexpr uint32_t READER_SLOT_COUNT = 32;
constexpr uint32_t TABLE_LOCK_TAG = PoolTag("QVHl");

std::atomic<uint32_t> g_NextReaderSlot{0};

// The table locks the calling thread holds shared, each with its count. A thread rarely holds
// more than a few at once; holds beyond the slots are counted together, and then stand for any
// table, this one included.
constexpr uint32_t HELD_TABLE_SLOTS = 8;
struct HeldTables {
    const TableLock *Table[HELD_TABLE_SLOTS];
    uint32_t Count[HELD_TABLE_SLOTS];
    uint32_t Unrecorded;
    uint32_t Total;

    uint32_t Of(const TableLock *table) const
    {
        for (uint32_t i = 0; i < HELD_TABLE_SLOTS; i++) {
            if (Count[i] != 0 && Table[i] == table) {
                return Count[i];
            }
        }
        return 0;
    }

    void Hold(const TableLock *table)
    {
        Total++;
        uint32_t free = HELD_TABLE_SLOTS;
        for (uint32_t i = 0; i < HELD_TABLE_SLOTS; i++) {
            if (Count[i] != 0 && Table[i] == table) {
                Count[i]++;
                return;
            }
            if (Count[i] == 0 && free == HELD_TABLE_SLOTS) {
                free = i;
            }
        }
        if (free == HELD_TABLE_SLOTS) {
            Unrecorded++;
            return;
        }
        Table[free] = table;
        Count[free] = 1;
    }

    void Release(const TableLock *table)
    {
        Total--;
        for (uint32_t i = 0; i < HELD_TABLE_SLOTS; i++) {
            if (Count[i] != 0 && Table[i] == table) {
                Count[i]--;
                return;
            }
        }
        Unrecorded--;
    }
};
thread_local HeldTables t_Held{};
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
    // Our earlier hold is in the counters, so no writer holds the lock or can take it: enter.
    if (t_Held.Of(this) != 0) {
        slot.Readers.fetch_add(1, std::memory_order_seq_cst);
        t_Held.Hold(this);
        return;
    }
    for (;;) {
        // Announce first, then look for a writer; the writer does the mirror image, so at least
        // one of the two sees the other.
        slot.Readers.fetch_add(1, std::memory_order_seq_cst);
        uint32_t writer = m_Writer.load(std::memory_order_seq_cst);
        if (writer == NoWriter || (writer == WriterDraining && t_Held.Total > 0)) {
            t_Held.Hold(this);
            return;
        }
        slot.Readers.fetch_sub(1, std::memory_order_release);
        if (t_Held.Total > 0) {
            // The writer holds its mutex while it drains, perhaps waiting for a reader that
            // waits for a table we hold: never sleep on it. Its holding window either ends in
            // a resize, which finishes, or falls back to draining, which lets us in.
            while (m_Writer.load(std::memory_order_seq_cst) == WriterHolding) {
                sched_yield();
            }
            continue;
        }
        // Sleep until the writer is done instead of spinning against it.
        pthread_mutex_lock(&m_WriterMutex);
        pthread_mutex_unlock(&m_WriterMutex);
    }
}

bool TableLock::CurrentThreadHoldsShared() const
{
    return t_Held.Of(this) != 0 || t_Held.Unrecorded != 0;
}

void TableLock::UnlockShared()
{
    t_Held.Release(this);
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
