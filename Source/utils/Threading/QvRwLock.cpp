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
    pid_t self = QvCurrentThreadId();
    lock->Owner.compare_exchange_strong(self, 0, std::memory_order_relaxed);
    pthread_rwlock_unlock(&lock->Lock);
}

pid_t QvCurrentThreadId()
{
    thread_local pid_t id = gettid();
    return id;
}
