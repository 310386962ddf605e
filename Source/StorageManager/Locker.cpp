/*
 * Hands out partition locks from one fixed array of slots. InitializeLocker allocates the array
 * and a separate cache-aligned buffer of locks, ties each slot to its lock and publishes the
 * result in g_Locker, which the other functions rely on. GetLocks searches the fixed table first
 * and sends other GUIDs to ReserveOnDemand, which fills the rest of the array under a mutex.
 * Collections keep the returned slot pointers and pass them to the lock and unlock functions, so
 * the array must stay in place until UninitializeLocker, after the last user is gone.
 */
#include "Locker.h"

#include <cstring>

#include "CacheAligned.h"
#include "ReentrantMutex.h"
#include "Trace.h"

namespace {

constexpr uint32_t LOCKER_TAG = PoolTag("StLk");

struct PredefinedCollection {
    GUID Guid;
    uint32_t Slots;
};

constexpr GUID WellKnown(uint8_t last)
{
    return GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, last}};
}

// In slot order from slot 0.
constexpr PredefinedCollection kPredefined[] = {
    {WellKnown(0x01), 24},
    {WellKnown(0x06), 8},
    {WellKnown(0x08), 8},
    {WellKnown(0x09), 8},
    {WellKnown(0x03), 8},
    {WellKnown(0x13), 8},
    {WellKnown(0x16), 8},
    {WellKnown(0x17), 8},
    {WellKnown(0x15), 4},
    {WellKnown(0x14), 4},
    {WellKnown(0x1A), 4},
    {WellKnown(0x0A), 1},
    {WellKnown(0x12), 1},
    {WellKnown(0x05), 1},
    {WellKnown(0x0B), 1},
    {GUID{0xBB616CBD, 0x7376, 0x425B, {0x8A, 0xF2, 0xEB, 0xC3, 0x5C, 0xAC, 0xCE, 0x4F}}, 4},
};

struct Locker {
    LockSlot Slots[LOCKER_SLOT_COUNT];
    uint8_t *LockBuffer;
    uint32_t LockLength;
    uint32_t FirstOnDemand;
    uint32_t OnDemandInUse;
    ReentrantMutex Mutex;
};

Locker *g_Locker = nullptr;

// Finds or assigns the single slot of a collection outside the fixed table. The search and the
// assignment share one hold of the mutex, so two threads asking for the same GUID get the same
// slot. Slots are not given back, and the used ones stay contiguous from FirstOnDemand.
STATUS ReserveOnDemand(Locker *locker, const GUID *collection, LockSlot **first)
{
    STATUS status = STATUS_SUCCESS;
    AcquireReentrantMutex(&locker->Mutex);
    LockSlot *found = nullptr;
    for (uint32_t i = 0; i < locker->OnDemandInUse && found == nullptr; i++) {
        LockSlot *slot = &locker->Slots[locker->FirstOnDemand + i];
        if (slot->Collection == *collection) {
            found = slot;
        }
    }
    if (found == nullptr) {
        uint32_t next = locker->FirstOnDemand + locker->OnDemandInUse;
        // The fixed table takes 100 of the 256 slots, leaving 156; the 157th different GUID is
        // refused.
        if (next >= LOCKER_SLOT_COUNT) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "No more SM locks:%!STATUS!", status);
        } else {
            found = &locker->Slots[next];
            found->Collection = *collection;
            locker->OnDemandInUse++;
        }
    }
    ReleaseReentrantMutex(&locker->Mutex);
    *first = found;
    return status;
}

} // namespace

STATUS InitializeLocker()
{
    auto *locker = static_cast<Locker *>(AllocatePool(NonPagedPool, sizeof(Locker), LOCKER_TAG));
    if (locker == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "InitializeLocker failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(static_cast<void *>(locker), 0, sizeof(*locker));
    // Summing the table puts the on-demand area right behind the fixed slots, at index 100, and
    // keeps it right when entries change.
    for (const PredefinedCollection &collection : kPredefined) {
        locker->FirstOnDemand += collection.Slots;
    }
    InitializeReentrantMutex(&locker->Mutex);
    uint32_t total = 0;
    // LockLength is the distance between two locks in the buffer, rounded up so that neighbours do
    // not share a cache line and slow each other down.
    STATUS status = QvGetCacheAlignedElementLength(sizeof(QvRwLock), &locker->LockLength);
    if (QV_SUCCESS(status)) {
        status = QvGetCacheBufferAlignedLength(sizeof(QvRwLock), LOCKER_SLOT_COUNT, &total);
    }
    if (QV_SUCCESS(status)) {
        locker->LockBuffer = static_cast<uint8_t *>(QvAllocateCacheAligned(NonPagedPool, total, LOCKER_TAG));
        if (locker->LockBuffer == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "QvAllocateCacheAlignedBuffer failed:%!STATUS!", status);
        }
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "InitializeLocker failed:%!STATUS!", status);
        DestroyReentrantMutex(&locker->Mutex);
        FreePool(locker, LOCKER_TAG);
        return status;
    }
    for (uint32_t i = 0; i < LOCKER_SLOT_COUNT; i++) {
        // If LockLength were 64, slot 3 would get the lock at byte 192.
        auto *lock = reinterpret_cast<QvRwLock *>(locker->LockBuffer + size_t(i) * locker->LockLength);
        QvInitializeRwLock(lock);
        locker->Slots[i].Lock = lock;
    }
    // Published once every slot has its lock, so a failed start leaves g_Locker null.
    g_Locker = locker;
    return STATUS_SUCCESS;
}

// Needs an earlier successful InitializeLocker, and no lock may still be held.
void UninitializeLocker()
{
    Locker *locker = g_Locker;
    for (LockSlot &slot : locker->Slots) {
        QvDestroyRwLock(slot.Lock);
    }
    QvFreeCacheAligned(locker->LockBuffer, LOCKER_TAG);
    DestroyReentrantMutex(&locker->Mutex);
    FreePool(locker, LOCKER_TAG);
    g_Locker = nullptr;
}

// A fixed collection's first slot is the sum of the counts before it: the third entry starts at 24
// + 8 = 32 and owns slots 32 to 39. Table order therefore decides the layout.
STATUS GetLocks(const GUID *collection, LockSlot **first, uint32_t *count)
{
    Locker *locker = g_Locker;
    uint32_t start = 0;
    for (const PredefinedCollection &predefined : kPredefined) {
        if (predefined.Guid == *collection) {
            for (uint32_t i = 0; i < predefined.Slots; i++) {
                locker->Slots[start + i].Collection = *collection;
            }
            *first = &locker->Slots[start];
            *count = predefined.Slots;
            return STATUS_SUCCESS;
        }
        start += predefined.Slots;
    }
    // The count is 0 on failure, with a null slot pointer.
    STATUS status = ReserveOnDemand(locker, collection, first);
    *count = QV_SUCCESS(status) ? 1 : 0;
    return status;
}

void LockSlotShared(LockSlot *slot)
{
    // Counted before the wait, so the figure includes callers still blocked. Relaxed order is
    // enough for a statistic that guards no data.
    slot->SharedAcquisitions.fetch_add(1, std::memory_order_relaxed);
    QvAcquireRwLockShared(slot->Lock);
}

void LockSlotExclusive(LockSlot *slot)
{
    slot->ExclusiveAcquisitions.fetch_add(1, std::memory_order_relaxed);
    QvAcquireRwLockExclusive(slot->Lock);
}

void UnlockSlot(LockSlot *slot)
{
    // One release serves both modes, so the caller need not remember how it locked.
    QvReleaseRwLock(slot->Lock);
}
