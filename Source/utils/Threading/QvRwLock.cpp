#include "QvRwLock.h"

#include <unistd.h>

void QvInitializeRwLock(QvRwLock *lock)
{
    pthread_rwlock_init(&lock->Lock, nullptr);
    lock->Owner.store(0, std::memory_order_relaxed);
}

void QvDestroyRwLock(QvRwLock *lock)
{
    pthread_rwlock_destroy(&lock->Lock);
}

void QvAcquireRwLockExclusive(QvRwLock *lock)
{
    pthread_rwlock_wrlock(&lock->Lock);
    lock->Owner.store(QvCurrentThreadId(), std::memory_order_relaxed);
}

void QvAcquireRwLockShared(QvRwLock *lock)
{
    pthread_rwlock_rdlock(&lock->Lock);
}

void QvReleaseRwLock(QvRwLock *lock)
{
    // Only the exclusive holder finds its own id here, and no other thread writes the owner
    // while it holds the lock: a plain load and store do, without a locked instruction on
    // every release.
    if (lock->Owner.load(std::memory_order_relaxed) == QvCurrentThreadId()) {
        lock->Owner.store(0, std::memory_order_relaxed);
    }
    pthread_rwlock_unlock(&lock->Lock);
}

pid_t QvCurrentThreadId()
{
    thread_local pid_t id = gettid();
    return id;
}
