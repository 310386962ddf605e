// The partition locks: 256 lock slots, each one read-write lock. Sixteen well-known collections
// have their slots laid out in advance (one per partition, so their partition count is the number
// of slots); every other collection GUID gets one slot on first use, shared by every store.
#pragma once

#include <atomic>
#include <cstdint>

#include "QvRwLock.h"
#include "RtlTypes.h"

struct LockSlot {
    GUID Collection;
    // Statistics: how often the slot was locked each way.
    std::atomic<uint32_t> SharedAcquisitions;
    std::atomic<uint32_t> ExclusiveAcquisitions;
    QvRwLock *Lock;
};

inline constexpr uint32_t LOCKER_SLOT_COUNT = 256;
inline constexpr uint32_t LOCKER_PREDEFINED_SLOTS = 100;

STATUS InitializeLocker();
void UninitializeLocker();

// The collection's slots and their count.
STATUS GetLocks(const GUID *collection, LockSlot **first, uint32_t *count);

void LockSlotShared(LockSlot *slot);
void LockSlotExclusive(LockSlot *slot);
void UnlockSlot(LockSlot *slot);
