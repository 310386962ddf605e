// The table-wide lock of a HashTable: held shared by every lookup, insertion and removal and
// exclusively only while the table doubles. Readers announce themselves in one of several
// per-line counters chosen by thread, so shared holders on different CPUs do not bounce one
// cache line between them; a writer announces itself, waits for every counter to drain, and
// only then holds the lock. While a writer drains, new shared lockers wait for it, except a
// thread that already holds a table lock shared: as with the C library's read-write lock, a
// nested shared lock never deadlocks against a waiting writer.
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
    // Whether the calling thread holds any table lock shared (of this table or another).
    static bool CurrentThreadHoldsShared();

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
