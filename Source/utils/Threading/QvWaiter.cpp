#include "QvWaiter.h"

#include <cstring>

#include "Pool.h"

namespace {
constexpr uint32_t POOL_TAG_WAITER_SLOTS = PoolTag("QVWs");

WaiterSlot *FindSlot(WaiterRegistry *registry, const Waiter *waiter)
{
    for (uint32_t i = 0; i < registry->SlotCount; i++) {
        if (registry->Slots[i].Occupant == waiter) {
            return &registry->Slots[i];
        }
    }
    return nullptr;
}

// A waiter counts one pending signal per slot that holds any; take that one back.
void TakeBackPending(WaiterSlot *slot)
{
    if (slot->Pending > 0) {
        slot->Occupant->Pending.fetch_sub(1, std::memory_order_relaxed);
        slot->Pending = 0;
    }
}
} // namespace

STATUS InitializeWaiter(Waiter *waiter, bool initiallySignalled)
{
    waiter->Sequence.store(0, std::memory_order_relaxed);
    waiter->Value.store(0, std::memory_order_relaxed);
    waiter->Pending.store(0, std::memory_order_relaxed);
    return QvInitializeEvent(&waiter->Event, false, initiallySignalled);
}

void DestroyWaiter(Waiter *waiter)
{
    QvDestroyEvent(&waiter->Event);
}

STATUS InitializeWaiterRegistry(uint32_t mode, uint32_t slotCount, WaiterRegistry *registry)
{
    const size_t bytes = size_t(slotCount) * sizeof(WaiterSlot);
    auto *slots = static_cast<WaiterSlot *>(AllocatePool(NonPagedPool, bytes, POOL_TAG_WAITER_SLOTS));
    if (slots == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(static_cast<void *>(slots), 0, bytes);
    QvInitializeRwLock(&registry->Lock);
    registry->SlotCount = slotCount;
    registry->Mode = mode;
    registry->Slots = slots;
    return STATUS_SUCCESS;
}

uint32_t DestroyWaiterRegistry(WaiterRegistry *registry)
{
    QvDestroyRwLock(&registry->Lock);
    for (uint32_t i = 0; i < registry->SlotCount; i++) {
        if (registry->Slots[i].Occupant != nullptr) {
            TakeBackPending(&registry->Slots[i]);
        }
    }
    FreePool(registry->Slots, POOL_TAG_WAITER_SLOTS);
    registry->Slots = nullptr;
    return registry->SlotCount;
}

uint64_t RegisterWaiter(WaiterRegistry *registry, Waiter *waiter)
{
    uint64_t sequence = 0;
    QvAcquireRwLockExclusive(&registry->Lock);
    WaiterSlot *slot = FindSlot(registry, nullptr);
    if (slot != nullptr) {
        sequence = waiter->Sequence.fetch_add(1, std::memory_order_relaxed) + 1;
        *slot = WaiterSlot{sequence, waiter, 0};
    }
    QvReleaseRwLock(&registry->Lock);
    return sequence;
}

void UnregisterWaiter(WaiterRegistry *registry, Waiter *waiter)
{
    QvAcquireRwLockExclusive(&registry->Lock);
    WaiterSlot *slot = FindSlot(registry, waiter);
    if (slot != nullptr) {
        TakeBackPending(slot);
        *slot = WaiterSlot{};
    }
    QvReleaseRwLock(&registry->Lock);
}

void SignalWaiters(WaiterRegistry *registry)
{
    // Wake mode changes no slot: signallers share the lock and only registrations exclude them.
    const bool pending = registry->Mode == WAITER_MODE_PENDING;
    if (pending) {
        QvAcquireRwLockExclusive(&registry->Lock);
    } else {
        QvAcquireRwLockShared(&registry->Lock);
    }
    for (uint32_t i = 0; i < registry->SlotCount; i++) {
        WaiterSlot *slot = &registry->Slots[i];
        if (slot->Occupant == nullptr) {
            continue;
        }
        // Read-modify-writes on the value on both sides order this signal against the waiter's
        // last wake-up: either the waiter reads the value after this exchange, and with it what
        // was published before the signal, or this signal sees the event that wake-up cleared.
        slot->Occupant->Value.exchange(slot->Sequence, std::memory_order_acq_rel);
        if (pending) {
            if (slot->Pending == 0) {
                // Release: a waiter that sees the pending signal also sees the value above.
                slot->Occupant->Pending.fetch_add(1, std::memory_order_release);
            }
            slot->Pending++;
        }
        // An event still set has not been waited for since: the wait that takes it comes after
        // this signal and reads the value above. Setting it again would only cost its mutex.
        if (!QvIsEventSet(&slot->Occupant->Event)) {
            QvSetEvent(&slot->Occupant->Event);
        }
    }
    QvReleaseRwLock(&registry->Lock);
}

void ResetWaiters(WaiterRegistry *registry)
{
    // Only pending mode counts signals.
    if (registry->Mode != WAITER_MODE_PENDING) {
        return;
    }
    QvAcquireRwLockExclusive(&registry->Lock);
    for (uint32_t i = 0; i < registry->SlotCount; i++) {
        if (registry->Slots[i].Occupant != nullptr) {
            TakeBackPending(&registry->Slots[i]);
        }
    }
    QvReleaseRwLock(&registry->Lock);
}

uint64_t WaitOnWaiter(Waiter *waiter, uint32_t milliseconds)
{
    if (waiter->Pending.load(std::memory_order_acquire) <= 0) {
        STATUS status = QvWaitForEvent(&waiter->Event, milliseconds);
        if (status == STATUS_TIMEOUT) {
            return WAITER_RESULT_TIMEOUT;
        }
        if (status != STATUS_SUCCESS) {
            return uint64_t(int64_t(QV_FAILED(status) ? status : STATUS_UNSUCCESSFUL));
        }
    }
    // A read-modify-write, not a load: see SignalWaiters.
    return waiter->Value.fetch_add(0, std::memory_order_acq_rel);
}
