// A mutex that records the thread holding it, so a hang can be traced to its owner. The owner
// is set after taking the mutex and cleared before releasing it (also around condition waits).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>

#include "QvRwLock.h"

struct OwnedMutex {
    pthread_mutex_t Mutex;
    std::atomic<pid_t> Owner;
};

// Usable as a static initialiser: OwnedMutex chain = OWNED_MUTEX_INITIALIZER;
#define OWNED_MUTEX_INITIALIZER                                                                              \
    {                                                                                                        \
        PTHREAD_MUTEX_INITIALIZER, 0                                                                         \
    }

inline void InitializeOwnedMutex(OwnedMutex *mutex)
{
    pthread_mutex_init(&mutex->Mutex, nullptr);
    mutex->Owner.store(0, std::memory_order_relaxed);
}

inline void DestroyOwnedMutex(OwnedMutex *mutex)
{
    pthread_mutex_destroy(&mutex->Mutex);
}

inline void AcquireOwnedMutex(OwnedMutex *mutex)
{
    pthread_mutex_lock(&mutex->Mutex);
    mutex->Owner.store(QvCurrentThreadId(), std::memory_order_relaxed);
}

inline void ReleaseOwnedMutex(OwnedMutex *mutex)
{
    mutex->Owner.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&mutex->Mutex);
}

// Waits on the condition with the mutex held; the owner is cleared while the wait has it released.
inline void WaitOwnedMutexCondition(pthread_cond_t *condition, OwnedMutex *mutex)
{
    mutex->Owner.store(0, std::memory_order_relaxed);
    pthread_cond_wait(condition, &mutex->Mutex);
    mutex->Owner.store(QvCurrentThreadId(), std::memory_order_relaxed);
}
