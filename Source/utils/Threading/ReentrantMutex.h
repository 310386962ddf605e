// A mutex that the thread holding it may take again: an owned mutex plus a recursion count. Used
// where an operation that holds the lock calls another that takes it too (a failing set-up that
// tears down its half-built state, a nested report while logging).
#pragma once

#include <cstdint>

#include "OwnedMutex.h"

struct ReentrantMutex {
    OwnedMutex Lock;
    // Changed only by the owning thread.
    uint32_t Recursion;
};

// Usable as a static initialiser: ReentrantMutex lock = REENTRANT_MUTEX_INITIALIZER;
#define REENTRANT_MUTEX_INITIALIZER                                                                          \
    {                                                                                                        \
        OWNED_MUTEX_INITIALIZER, 0                                                                           \
    }

inline void InitializeReentrantMutex(ReentrantMutex *mutex)
{
    InitializeOwnedMutex(&mutex->Lock);
    mutex->Recursion = 0;
}

inline void DestroyReentrantMutex(ReentrantMutex *mutex)
{
    DestroyOwnedMutex(&mutex->Lock);
}

inline void AcquireReentrantMutex(ReentrantMutex *mutex)
{
    // Only this thread can have stored its own id, so a match cannot change under the read.
    if (mutex->Lock.Owner.load(std::memory_order_relaxed) == QvCurrentThreadId()) {
        mutex->Recursion++;
        return;
    }
    AcquireOwnedMutex(&mutex->Lock);
    mutex->Recursion = 1;
}

inline void ReleaseReentrantMutex(ReentrantMutex *mutex)
{
    if (--mutex->Recursion == 0) {
        ReleaseOwnedMutex(&mutex->Lock);
    }
}

// Holds the mutex for a scope.
class ReentrantMutexHolder {
public:
    explicit ReentrantMutexHolder(ReentrantMutex *mutex) : m_Mutex(mutex) { AcquireReentrantMutex(m_Mutex); }
    ~ReentrantMutexHolder() { ReleaseReentrantMutex(m_Mutex); }

    ReentrantMutexHolder(const ReentrantMutexHolder &) = delete;
    ReentrantMutexHolder &operator=(const ReentrantMutexHolder &) = delete;

private:
    ReentrantMutex *m_Mutex;
};
