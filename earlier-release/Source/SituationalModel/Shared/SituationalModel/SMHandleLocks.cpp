/*
 * Keeps the process-wide array of handle locks and maps each handle to its entry. SetUpHandleLocks
 * must run before the first lock is taken, and TearDownHandleLocks after the last is released.
 */
#include "SMHandleLocks.h"

#include "SMCollectionLocks.h"
#include "SMHandleTable.h"

namespace {
QvRwLock g_HandleLocks[SM_HANDLE_LOCK_COUNT];
} // namespace

void SetUpHandleLocks()
{
    for (QvRwLock &lock : g_HandleLocks) {
        QvInitializeRwLock(&lock);
    }
}

void TearDownHandleLocks()
{
    for (QvRwLock &lock : g_HandleLocks) {
        QvDestroyRwLock(&lock);
    }
}

QvRwLock *CollectionHandleLock(uint32_t handle)
{
    if (handle == SM_INVALID_HANDLE) {
        return nullptr;
    }
    // Handle 19 takes entry 19, while 20 and 25 both take entry 20, so a thread holding 20
    // exclusively must not ask for 25.
    return &g_HandleLocks[handle < SM_HANDLE_LOCK_COUNT - 1 ? handle : SM_HANDLE_LOCK_COUNT - 1];
}

void LockCollectionHandleExclusive(uint32_t handle)
{
    if (QvRwLock *lock = CollectionHandleLock(handle)) {
        QvAcquireRwLockExclusive(lock);
    }
}

void LockCollectionHandleShared(uint32_t handle)
{
    if (QvRwLock *lock = CollectionHandleLock(handle)) {
        QvAcquireRwLockShared(lock);
    }
}

void UnlockCollectionHandle(uint32_t handle)
{
    if (QvRwLock *lock = CollectionHandleLock(handle)) {
        QvReleaseRwLock(lock);
    }
}
