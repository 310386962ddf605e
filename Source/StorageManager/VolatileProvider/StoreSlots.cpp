// The store slots of the volatile provider and the opening of stores.
#include "StoreSlots.h"

#include <cstring>

#include "Trace.h"
#include "VolatileOperations.h"

QvRwLock g_StoreSlotLock;
StoreSlot g_StoreSlots[STORE_SLOT_COUNT];

namespace {

// Under the slot lock: the slot of that store, else a free slot, else null.
StoreSlot *FindStoreSlot(const GUID *store)
{
    StoreSlot *free = nullptr;
    for (StoreSlot &slot : g_StoreSlots) {
        // A slot's GUID counts only while Root is set. The scan does not stop at a free slot,
        // since the store may sit further on: with slot 0 free and the store in slot 3, slot 3 is
        // returned.
        if (slot.Root != nullptr && slot.Guid == *store) {
            return &slot;
        }
        if (free == nullptr && slot.Root == nullptr) {
            free = &slot;
        }
    }
    return free;
}

} // namespace

void InitializeStoreSlots()
{
    QvInitializeRwLock(&g_StoreSlotLock);
    std::memset(static_cast<void *>(g_StoreSlots), 0, sizeof(g_StoreSlots));
}

void UninitializeStoreSlots()
{
    // Runs without the slot lock and destroys it at the end, so no open may be in progress or
    // follow.
    for (StoreSlot &slot : g_StoreSlots) {
        if (slot.Root != nullptr) {
            FreeStoreRoot(slot.Root);
        }
        slot = StoreSlot{};
    }
    QvDestroyRwLock(&g_StoreSlotLock);
}

STATUS VolatileOpenStore(const GUID *store, uint8_t *created, STM_HANDLE *handle)
{
    STATUS status = STATUS_SUCCESS;
    // Search and creation happen under one exclusive hold, so two opens of the same new GUID
    // cannot create two roots.
    QvAcquireRwLockExclusive(&g_StoreSlotLock);
    StoreSlot *slot = FindStoreSlot(store);
    *created = 0;
    if (slot == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "No free store slot");
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (slot->Root == nullptr) {
        status = CreateStoreRoot(&slot->Root);
        if (QV_SUCCESS(status)) {
            slot->Guid = *store;
            *created = 1;
        }
    }
    if (QV_SUCCESS(status)) {
        // Each successful open adds a reference, whether the root is new or was already there.
        ReferenceStoreRoot(slot->Root);
        *handle = slot->Root;
    }
    QvReleaseRwLock(&g_StoreSlotLock);
    return status;
}
