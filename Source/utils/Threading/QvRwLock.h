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

// Holds on a read-write lock for the scope.
class ReadHold {
public:
    explicit ReadHold(QvRwLock *lock) : m_Lock(lock) { QvAcquireRwLockShared(lock); }
    ~ReadHold() { QvReleaseRwLock(m_Lock); }
    ReadHold(const ReadHold &) = delete;
    ReadHold &operator=(const ReadHold &) = delete;

private:
    QvRwLock *m_Lock;
};

class WriteHold {
public:
    explicit WriteHold(QvRwLock *lock) : m_Lock(lock) { QvAcquireRwLockExclusive(lock); }
    ~WriteHold() { QvReleaseRwLock(m_Lock); }
    WriteHold(const WriteHold &) = delete;
    WriteHold &operator=(const WriteHold &) = delete;

private:
    QvRwLock *m_Lock;
};
