// The waiter registry: a set of slots through which one thread wakes several waiting threads
// and tells each which registration woke it. A waiter may sit in several registries at once;
// each registration gets its own sequence number, which WaitOnWaiter hands back.
//
// In mode WAITER_MODE_PENDING a signal stays pending in its slot until ResetWaiters, so a
// waiter does not block while any of its registries holds an unconsumed signal.
#pragma once

#include <atomic>
#include <cstdint>

#include "QvEvent.h"
#include "QvRwLock.h"
#include "Status.h"

inline constexpr uint32_t WAITER_MODE_WAKE = 0;
inline constexpr uint32_t WAITER_MODE_PENDING = 1;

// WaitOnWaiter result when the time-out passed (callers map it to STATUS_TIMEOUT).
inline constexpr uint64_t WAITER_RESULT_TIMEOUT = 0xD000000000000001ull;

struct Waiter {
    std::atomic<uint64_t> Sequence;
    // The sequence of the slot that last signalled this waiter.
    std::atomic<uint64_t> Value;
    std::atomic<int32_t> Pending;
    QvEvent Event; // automatic reset
};

struct WaiterSlot {
    uint64_t Sequence;
    struct Waiter *Occupant; // null when the slot is free
    int32_t Pending;
};

struct WaiterRegistry {
    QvRwLock Lock;
    uint32_t SlotCount;
    uint32_t Mode;
    WaiterSlot *Slots;
};

STATUS InitializeWaiter(Waiter *waiter, bool initiallySignalled);
void DestroyWaiter(Waiter *waiter);

// STATUS_INSUFFICIENT_RESOURCES when the slots cannot be allocated.
STATUS InitializeWaiterRegistry(uint32_t mode, uint32_t slotCount, WaiterRegistry *registry);
// Takes back every pending signal still counted in a slot; returns the slot count.
uint32_t DestroyWaiterRegistry(WaiterRegistry *registry);

// The registration's sequence number, or 0 when every slot is taken.
uint64_t RegisterWaiter(WaiterRegistry *registry, Waiter *waiter);
void UnregisterWaiter(WaiterRegistry *registry, Waiter *waiter);
void SignalWaiters(WaiterRegistry *registry);
void ResetWaiters(WaiterRegistry *registry);

// The sequence of the registration that last signalled the waiter; WAITER_RESULT_TIMEOUT when
// the milliseconds passed; a failed wait gives its status, sign-extended (negative as int64).
uint64_t WaitOnWaiter(Waiter *waiter, uint32_t milliseconds);
