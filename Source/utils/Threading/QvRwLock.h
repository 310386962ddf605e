// Read-write lock that records the thread holding it exclusively, so a hang can be traced to
// its owner. The owner is set after taking the write lock and cleared before releasing it.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>

struct QvRwLock {
    pthread_rwlock_t Lock;
    std::atomic<pid_t> Owner;
};

void QvInitializeRwLock(QvRwLock *lock);
void QvDestroyRwLock(QvRwLock *lock);
void QvAcquireRwLockExclusive(QvRwLock *lock);
void QvAcquireRwLockShared(QvRwLock *lock);
// Releases either mode; clears the owner when it is the calling thread.
void QvReleaseRwLock(QvRwLock *lock);

// The calling thread's kernel thread id (never 0).
pid_t QvCurrentThreadId();
