// The correlators' one-shot timers: the pending expirations ordered by (expiration time, start
// sequence), so timers due at the same moment fire in the order they were started, and one
// worker thread that hands each expired timer to the manager as if an event with the timer's
// handle had arrived for the instance's key. Only the earliest expiration decides the worker's
// wait: an insert wakes it only when it becomes the new earliest, a delete only when it removes
// it. The callback runs without the timer's lock, so it may take correlator locks and start or
// cancel timers itself.
//
// The Timer lives until both its owner has stopped it and its worker has ended: a stop on the
// worker itself (the manager's last reference dropped from inside an expiry) cannot join that
// thread, so the worker finishes the expiry and frees what is left.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "GenericAvlTable.h"
#include "ListEntry.h"
#include "MonotonicClock.h"
#include "Pool.h"
#include "QvEvent.h"
#include "QvRwLock.h"
#include "Status.h"

struct Correlator;
struct CorrelatorLimits;
struct QvTuple;

// The expiry callback: the timer's handle and the copy of the instance's key it was started with.
typedef void (*TimerCallback)(void *context, uint64_t handle, const QvTuple *key);

// What tests substitute: the clock (100 ns units), and two points of the worker's pass: before it
// waits (with the wait it chose, QV_WAIT_INFINITE for none) and after it took an expiration off
// the table (before the expiry callback runs).
struct TimerHooks {
    MonotonicClock Now = MonotonicRawNow;
    void *Context = nullptr;
    void (*BeforeWait)(void *context, uint32_t milliseconds) = nullptr;
    void (*Taken)(void *context, uint64_t handle) = nullptr;
};

inline constexpr uint32_t POOL_TAG_EXPIRATION = PoolTag("CR12");
inline constexpr uint32_t POOL_TAG_TIMER_KEY = PoolTag("CR13");
inline constexpr uint32_t POOL_TAG_TIMER = PoolTag("CR14");
inline constexpr uint32_t POOL_TAG_TIMER_EVENT = PoolTag("CR15");

// One pending timer: an element of the table and of its instance's list.
struct Expiration {
    LIST_ENTRY InstanceLink;
    uint64_t Handle;
    uint64_t Time; // 100 ns units of the timer's clock
    Correlator *Instance;
    uint32_t Sequence;
    uint16_t TimerId;
    QvTuple *Key; // pool copy of the instance's key
};

class Timer {
public:
    // "Timer allocation failed: %!STATUS!" when the pool has no room.
    static STATUS Create(const TimerHooks &hooks, uint32_t pendingCap, CorrelatorLimits *limits,
                         Timer **timer);
    // Records the callback, makes the wake event and starts the worker.
    STATUS Initialize(TimerCallback callback, void *context);

    // 0, or 0xC000009A: allocation failure, or the cap on pending timers reached (*atCap set, the
    // refusal counted and reported).
    STATUS Add(Correlator *instance, uint16_t timerId, uint32_t milliseconds, uint64_t handle,
               const QvTuple *key, bool *atCap = nullptr);
    // Cancels the instance's oldest pending timer of that id; none pending is not an error.
    STATUS Delete(Correlator *instance, uint16_t timerId);
    // Cancels every pending timer of the instance.
    void DeleteAll(Correlator *instance);
    // Stops the worker, frees every pending timer and drops the owner's hold; the Timer must not be
    // used afterwards.
    void Stop();

    // Makes the worker recompute its wait (after a substituted clock moved).
    void Wake();
    uint32_t PendingCount();

private:
    Timer(const TimerHooks &hooks, uint32_t pendingCap, CorrelatorLimits *limits);
    ~Timer();

    static GENERIC_COMPARE_RESULTS Compare(GenericAvlTable *table, const void *first, const void *second);
    static void *AllocateElement(GenericAvlTable *table, uint32_t byteSize);
    static void FreeElement(GenericAvlTable *table, void *buffer);
    static void WorkerMain(void *argument);

    void Lock() { QvAcquireRwLockExclusive(&m_Lock); }
    void Unlock() { QvReleaseRwLock(&m_Lock); }
    uint64_t Now() const { return m_Hooks.Now(m_Hooks.Context); }
    // Under the lock: the earliest pending expiration, or null (kept, so that adding and
    // cancelling a later one walk no tree).
    Expiration *First() const { return m_First; }
    // Under the lock: the earliest pending expiration the table holds, found by walking it.
    Expiration *EarliestInTable();
    // Under the lock: takes the expiration out of the table and its instance's list.
    void Remove(Expiration *expiration, bool freeKey);
    void Work();
    void DropHold();

    TimerHooks m_Hooks;
    uint32_t m_PendingCap;
    CorrelatorLimits *m_Limits;
    GenericAvlTable m_Table;
    Expiration *m_First = nullptr;
    QvRwLock m_Lock;
    TimerCallback m_Callback = nullptr;
    void *m_CallbackContext = nullptr;
    QvEvent *m_Wake = nullptr;
    std::atomic<bool> m_Stop{false};
    pthread_t m_Worker{};
    bool m_WorkerStarted = false;
    uint32_t m_Sequence = 0;
    // The owner's and, while it runs, the worker's.
    std::atomic<uint32_t> m_Holds{1};
};
