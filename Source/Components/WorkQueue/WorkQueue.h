// WorkQueue: the agent's shared timer-driven thread pool (one per process). One timer thread keeps
// the activated work items in a pairing heap by due time and hands due ones to up to ten worker
// threads, started only when work is due and no worker is waiting; idle workers above a limit
// are ended once per idle period. Times are 100 ns units of the raw monotonic clock, and an item
// counts as due when it is at most 1 ms ahead.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "ComponentModel.h"
#include "IWorkQueue.h"
#include "ListEntry.h"
#include "MonotonicClock.h"
#include "PairingHeap.h"
#include "QvEvent.h"
#include "QvRwLock.h"
#include "QvThread.h"

struct WorkItem {
    LIST_ENTRY Link; // on the queue's item list, or on a ReleaseWorkItems private list
    PairingHeapNode *Node;
    WorkItemRoutine WorkRoutine;
    WorkItemRoutine CancelRoutine;
    WorkItemSimpleRoutine SimpleRoutine;
    WorkItemSimpleRoutine ReleaseRoutine;
    QvEvent Done; // manual reset: set when a run that was cancelled meanwhile has ended
    void *Context;
    pid_t RunningThread;     // the worker running it, else 0
    uint64_t Reactivation;   // due time recorded while it ran, 0 when none
    uintptr_t ReleaseHandle; // one-shot items only; 0 once claimed by ReleaseWorkItems
    uint8_t Cancel;
    // Cancellers waiting for Done; the last one resets it.
    uint32_t CancelWaiters;
    // The cancel and release routines have been called (they run once).
    uint8_t RoutinesReleased;
    // Released from inside its own run: the worker frees it when the run is over.
    uint8_t FreeByWorker;
};

// The cancel routine, then the release routine, of those the item has.
void CallReleaseRoutines(WorkItem *item);
// For an item out of the heap and off every list.
void FreeWorkItem(WorkItem *item);

// A ReleaseWorkItems in progress.
struct ReleaseRecord {
    LIST_ENTRY Link;
    uintptr_t Handle;
};

class WorkQueue;

enum class WorkerState : uint8_t { Detached, Free, Waiting, Busy };

struct WorkerSlot {
    LIST_ENTRY Link; // self-linked while Detached
    QvThreadHandle Thread;
    QvEvent Wake; // automatic reset
    WorkQueue *Queue;
    uint8_t EventInitialized;
    uint8_t StopRequested;
    uint8_t Starting;
    uint8_t ThreadLive;
    WorkerState State;
};

// The clock of due times, in 100 ns units; tests substitute one they move by hand.
using WorkQueueClock = MonotonicClock;

class WorkQueue : public Implements<IWorkQueue> {
public:
    static constexpr uint32_t MAXIMUM_WORKERS = 10;
    static constexpr uint32_t DEFAULT_IDLE_LIMIT = 4;
    static constexpr uint32_t DEFAULT_IDLE_PERIOD_MS = 5001;

    explicit WorkQueue(ComponentContext *owner);
    // Creates the worker slots and starts the timer thread.
    STATUS Initialize();

    STATUS CreateWorkItem(WorkItemRoutine workRoutine, WorkItemRoutine cancelRoutine, void *context,
                          WorkItem **item) override;
    STATUS ActivateWorkItem(WorkItem *item, uint32_t delayMs) override;
    STATUS CancelWorkItem(WorkItem *item) override;
    STATUS ReleaseWorkItem(WorkItem *item) override;
    STATUS CreateAndActivateWorkItem(WorkItemSimpleRoutine routine, WorkItemSimpleRoutine releaseRoutine,
                                     void *context, uintptr_t releaseHandle, uint32_t delayMs) override;
    void ReleaseWorkItems(uintptr_t releaseHandle) override;
    STATUS GetStatistics(uint32_t *maximumWorkers, uint32_t *idleLimit, uint32_t *idlePeriodMs,
                         uint32_t *liveWorkers, uint32_t *busyWorkers) override;
    STATUS SetIdleLimits(uint32_t idleLimit, uint32_t idlePeriodMs) override;
    STATUS Reserved() override;

    // Makes the timer recompute its wait at once (after a substituted clock was moved).
    void WakeTimer();

protected:
    WorkQueue(ComponentContext *owner, WorkQueueClock clock, void *clockContext);
    ~WorkQueue() override;

private:
    uint64_t Now() const { return m_Clock(m_ClockContext); }
    STATUS DueTime(uint32_t delayMs, uint64_t *due) const;
    // Under the lock.
    bool IsDue(uint64_t due, uint64_t now) const;
    bool IsReleasing(uintptr_t releaseHandle) const;
    void MoveSlot(WorkerSlot *slot, WorkerState state, bool atFront = false);
    // Called with the lock held after a run; may drop and retake it.
    void FinishRun(WorkItem *item);

    STATUS CreateTimerThread();
    static void TimerMain(void *argument);
    void ProcessTimer();
    STATUS CreateOrSignalWorker();
    static void WorkerMain(void *argument);
    void ProcessWorkers(WorkerSlot *slot);
    void TrimIdleWorkers();
    void StopWorkers();
    void DropRemainingItems();

    void Lock() { QvAcquireRwLockExclusive(&m_Lock); }
    void Unlock() { QvReleaseRwLock(&m_Lock); }

    QvEvent m_Event; // the timer's wake-up, automatic reset
    uint8_t m_EventInitialized = 0;
    QvRwLock m_Lock;
    uint8_t m_LockInitialized = 0;
    uint8_t m_TimerStarted = 0;
    std::atomic<bool> m_Stopping = false;
    PairingHeap m_DueHeap;
    QvThreadContext m_ThreadContext = nullptr;
    QvThreadHandle m_TimerThread{};
    uint32_t m_MaximumWorkers = MAXIMUM_WORKERS;
    LIST_ENTRY m_Items;
    LIST_ENTRY m_Releasing;
    LIST_ENTRY m_FreeSlots;
    LIST_ENTRY m_WaitingSlots;
    LIST_ENTRY m_BusySlots;
    uint32_t m_WaitingCount = 0;
    uint32_t m_BusyCount = 0;
    uint32_t m_IdleLimit = DEFAULT_IDLE_LIMIT;
    uint32_t m_IdlePeriodMs = DEFAULT_IDLE_PERIOD_MS;
    WorkerSlot *m_Slots = nullptr;
    // Worker starts in progress (the lock is dropped around them); destruction waits for them.
    uint32_t m_Starting = 0;
    QvEvent m_StartsDone; // manual reset, set while m_Starting is 0
    uint8_t m_StartsDoneInitialized = 0;
    WorkQueueClock m_Clock;
    void *m_ClockContext;
};
