// The table-wide lock of a HashTable: held shared by every lookup, insertion and removal and
// exclusively only while the table doubles. Readers announce themselves in one of several
// per-line counters chosen by thread, so shared holders on different CPUs do not bounce one
// cache line between them; a writer announces itself, waits for every counter to drain, and
// only then holds the lock. While a writer drains, new shared lockers wait for it, except a
// thread that already holds a table lock shared: as with the C library's read-write lock, a
// nested shared lock never deadlocks against a waiting writer. A thread counts its shared
// holds per table: one that holds this table enters at once (no writer can hold it meanwhile),
// and one that holds only other tables never sleeps on this table's writer, which may be
// waiting for a reader that waits for one of those other tables.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "Status.h"

class TableLock {
public:
    TableLock() = default;
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;

    // 0, or 0xC000009A when the reader counters cannot be allocated.
    STATUS Initialize();
    void Destroy();

    void LockShared();
    void UnlockShared();
    // Records the calling thread as owner while held.
    void LockExclusive();
    void UnlockExclusive();
    // Whether the calling thread holds this table lock shared (counted per table).
    bool CurrentThreadHoldsShared() const;

private:
    struct ReaderSlot;
    ReaderSlot &SlotOfCurrentThread();
    bool ReadersDrained();

    ReaderSlot *m_Slots = nullptr;
    enum WriterState : uint32_t { NoWriter, WriterDraining, WriterHolding };
    std::atomic<uint32_t> m_Writer{NoWriter};
    pthread_mutex_t m_WriterMutex = PTHREAD_MUTEX_INITIALIZER;
    // The exclusive holder, for whoever inspects a hung process.
    std::atomic<pid_t> m_Owner{0};
};
