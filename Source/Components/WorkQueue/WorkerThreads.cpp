// The timer thread, the worker threads and their slots.
#include <algorithm>

#include "Trace.h"
#include "WorkQueue.h"

namespace {
// Now() and the due times count ticks of 100 ns, so 10000 of them make a millisecond.
constexpr uint64_t TICKS_PER_MS = 10000;
} // namespace

// Call with the lock held: the lists and both counters change together here. The old state decides
// which counter drops and the new one which list takes the slot, so State must not be written
// anywhere else.
void WorkQueue::MoveSlot(WorkerSlot *slot, WorkerState state, bool atFront)
{
    if (slot->State == WorkerState::Waiting) {
        m_WaitingCount--;
    } else if (slot->State == WorkerState::Busy) {
        m_BusyCount--;
    }
    RemoveEntryList(&slot->Link);
    // Linking the entry to itself lets a Detached slot, which is on no list, go through
    // RemoveEntryList again on its next move.
    InitializeListHead(&slot->Link);
    slot->State = state;
    LIST_ENTRY *list = nullptr;
    switch (state) {
    case WorkerState::Detached:
        return;
    case WorkerState::Free:
        list = &m_FreeSlots;
        break;
    case WorkerState::Waiting:
        list = &m_WaitingSlots;
        m_WaitingCount++;
        break;
    case WorkerState::Busy:
        list = &m_BusySlots;
        m_BusyCount++;
        break;
    }
    if (atFront) {
        InsertHeadList(list, &slot->Link);
    } else {
        InsertTailList(list, &slot->Link);
    }
}

STATUS WorkQueue::CreateTimerThread()
{
    STATUS status = QvCreateThread(&m_TimerThread, m_ThreadContext, TimerMain, this);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "QvCreateThread failed: %!STATUS!", status);
        return status;
    }
    m_TimerStarted = 1;
    return STATUS_SUCCESS;
}

void WorkQueue::TimerMain(void *argument)
{
    static_cast<WorkQueue *>(argument)->ProcessTimer();
}

void WorkQueue::ProcessTimer()
{
    uint64_t lastTrim = Now();
    while (!m_Stopping.load()) {
        Lock();
        uint64_t due = 0;
        bool anyItem = QV_SUCCESS(PeekMin(&m_DueHeap, &due));
        uint32_t idlePeriodMs = m_IdlePeriodMs;
        Unlock();
        uint64_t now = Now();
        // Trimming happens here and not in the workers, because it joins worker threads and a
        // worker cannot join itself.
        if (now - lastTrim >= uint64_t(idlePeriodMs) * TICKS_PER_MS) {
            TrimIdleWorkers();
            lastTrim = now;
        }
        // A wait longer than the idle period is cut to it, so trimming keeps its pace. An item at
        // most 1 ms ahead is handed out now, as a worker would take it.
        uint32_t waitMs = idlePeriodMs;
        if (anyItem) {
            // The division rounds down, so the timer wakes early rather than late: an item 25000
            // ticks ahead gives a wait of 2 ms, and the 5000 ticks then left already count as due.
            waitMs =
                IsDue(due, now) ? 0 : uint32_t(std::min<uint64_t>((due - now) / TICKS_PER_MS, idlePeriodMs));
        }
        if (waitMs == 0) {
            if (QV_FAILED(CreateOrSignalWorker())) {
                QV_TRACE(TRACE_ERROR, FAC_SHARED, "Worker management failed");
            }
            // With the due item handed over, the timer need not poll for the next one: a worker
            // that finds a later item at the top of the heap sets m_Event, and the wait is worked
            // out again.
            waitMs = idlePeriodMs;
        }
        QvWaitForEvent(&m_Event, waitMs);
    }
}

STATUS WorkQueue::CreateOrSignalWorker()
{
    Lock();
    if (m_Stopping.load()) {
        Unlock();
        return STATUS_SUCCESS;
    }
    // An idle worker is preferred to a new thread. Detaching its slot under the lock keeps a
    // second caller from waking the same worker for another item.
    if (!IsListEmpty(&m_WaitingSlots)) {
        auto *slot = reinterpret_cast<WorkerSlot *>(m_WaitingSlots.Flink);
        MoveSlot(slot, WorkerState::Detached);
        QvSetEvent(&slot->Wake);
        Unlock();
        return STATUS_SUCCESS;
    }
    if (IsListEmpty(&m_FreeSlots)) {
        // Every worker is busy: the due items wait until one comes back.
        Unlock();
        return STATUS_SUCCESS;
    }
    auto *slot = reinterpret_cast<WorkerSlot *>(m_FreeSlots.Flink);
    MoveSlot(slot, WorkerState::Detached);
    slot->Starting = 1;
    // m_StartsDone is reset by the first of several overlapping starts and set by the last: with
    // two callers the count goes 0, 1, 2, 1, 0, and the event is set only at the final 0.
    if (m_Starting++ == 0) {
        QvResetEvent(&m_StartsDone);
    }
    Unlock();
    // The thread is created without the lock, so the new worker may already be running items, or
    // even be waiting again, before ThreadLive is set below. Starting marks the slot for that
    // time.
    STATUS status = QvCreateThread(&slot->Thread, m_ThreadContext, WorkerMain, slot);
    Lock();
    slot->Starting = 0;
    if (QV_SUCCESS(status)) {
        slot->ThreadLive = 1;
    } else {
        MoveSlot(slot, WorkerState::Free);
    }
    if (--m_Starting == 0) {
        QvSetEvent(&m_StartsDone);
    }
    Unlock();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "QvCreateThread failed: %!STATUS!", status);
    }
    return status;
}

void WorkQueue::WorkerMain(void *argument)
{
    auto *slot = static_cast<WorkerSlot *>(argument);
    slot->Queue->ProcessWorkers(slot);
}

// The lock is held at the top of both loops and dropped only around the routines and the wait. A
// worker drains due items until none is left, then parks its slot and sleeps until it is woken for
// more work or told to stop.
void WorkQueue::ProcessWorkers(WorkerSlot *slot)
{
    const pid_t self = QvCurrentThreadId();
    Lock();
    for (;;) {
        if (slot->StopRequested) {
            Unlock();
            return;
        }
        MoveSlot(slot, WorkerState::Busy);
        while (!m_Stopping.load()) {
            uint64_t due = 0;
            uint64_t now = Now();
            if (QV_FAILED(PeekMin(&m_DueHeap, &due))) {
                break;
            }
            if (!IsDue(due, now)) {
                // The top item is not due yet, so the timer is woken to set its wait by that
                // item's time.
                QvSetEvent(&m_Event);
                break;
            }
            auto *item = static_cast<WorkItem *>(PopMin(&m_DueHeap)->Owner);
            bool nextDue = false;
            if (QV_SUCCESS(PeekMin(&m_DueHeap, &due))) {
                nextDue = IsDue(due, now);
                if (!nextDue) {
                    QvSetEvent(&m_Event);
                }
            }
            item->RunningThread = self;
            Unlock();
            // Another worker is brought in before the routine runs, so a long routine does not
            // hold up the next due item. That worker does the same in turn, and a burst of due
            // items spreads over the workers one by one.
            if (nextDue && QV_FAILED(CreateOrSignalWorker())) {
                QV_TRACE(TRACE_ERROR, FAC_SHARED, "Worker management failed");
            }
            if (item->WorkRoutine != nullptr) {
                item->WorkRoutine(item, item->Context);
            } else if (item->SimpleRoutine != nullptr) {
                item->SimpleRoutine(item->Context);
            }
            Lock();
            FinishRun(item);
        }
        // Going to the front makes the worker that became idle last the first to be woken.
        MoveSlot(slot, WorkerState::Waiting, true);
        Unlock();
        QvWaitForEvent(&slot->Wake, QV_WAIT_INFINITE);
        Lock();
    }
}

// Enter with the lock held; it is held again on return, though it may be dropped in between. The
// item may be freed by then, so the caller must not touch it afterwards.
void WorkQueue::FinishRun(WorkItem *item)
{
    if (!item->FreeByWorker) {
        if (item->Cancel) {
            DeleteNode(&m_DueHeap, item->Node);
            item->Cancel = 0;
            // A re-arm asked for during the run is dropped here, before Done lets the canceller go
            // on.
            item->Reactivation = 0;
            item->RunningThread = 0;
            QvSetEvent(&item->Done);
            return;
        }
        if (item->ReleaseHandle == 0) {
            item->RunningThread = 0;
            // Reactivation holds the due time asked for while the item was running, with 0 for
            // none. The node enters the heap only now, so no second worker can take the item
            // during its run.
            if (item->Reactivation != 0) {
                STATUS status = InsertNode(&m_DueHeap, item->Node, item->Reactivation);
                item->Reactivation = 0;
                if (QV_FAILED(status)) {
                    QV_TRACE(TRACE_ERROR, FAC_SHARED, "Node is already in heap");
                    QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed to re-activate work item");
                }
            }
            return;
        }
        // A one-shot item: it stays marked running while its release routine runs, so that a
        // ReleaseWorkItems that claims it meanwhile waits for the routine and does not call it again.
        item->RoutinesReleased = 1;
        Unlock();
        if (item->ReleaseRoutine != nullptr) {
            item->ReleaseRoutine(item->Context);
        }
        Lock();
        item->RunningThread = 0;
        if (item->ReleaseHandle == 0 && !item->FreeByWorker) {
            // Claimed by ReleaseWorkItems on another thread, which frees it.
            if (item->Cancel) {
                item->Cancel = 0;
                QvSetEvent(&item->Done);
            }
            return;
        }
    }
    // Once unlinked under the lock, the item can no longer be found through m_Items, so it can be
    // freed without the lock.
    RemoveEntryList(&item->Link);
    Unlock();
    FreeWorkItem(item);
    Lock();
}

void WorkQueue::TrimIdleWorkers()
{
    LIST_ENTRY setAside;
    InitializeListHead(&setAside);
    uint32_t setAsideCount = 0;
    Lock();
    // Set-aside workers still exist and must stay in the sum. With a limit of 2 and three waiting
    // workers, one of them starting, that one is set aside, one other is stopped, and the loop
    // ends at 2.
    while (m_BusyCount + m_WaitingCount + setAsideCount > m_IdleLimit && m_WaitingCount > 0) {
        auto *slot = reinterpret_cast<WorkerSlot *>(m_WaitingSlots.Flink);
        MoveSlot(slot, WorkerState::Detached);
        if (slot->Starting) {
            // Its creator still writes the slot: leave it alone this time.
            InsertTailList(&setAside, &slot->Link);
            setAsideCount++;
            continue;
        }
        slot->StopRequested = 1;
        // The worker needs the lock to see StopRequested, so joining it with the lock held would
        // deadlock. The counters may change meanwhile, and the loop condition reads them afresh.
        Unlock();
        QvSetEvent(&slot->Wake);
        QvWaitForThread(&slot->Thread, m_ThreadContext);
        Lock();
        // The slot is cleaned only after the join and before it becomes Free, or the next thread
        // started in it would find the old stop request and exit at once.
        slot->StopRequested = 0;
        slot->ThreadLive = 0;
        QvResetEvent(&slot->Wake);
        MoveSlot(slot, WorkerState::Free);
    }
    while (!IsListEmpty(&setAside)) {
        auto *slot = reinterpret_cast<WorkerSlot *>(RemoveHeadList(&setAside));
        InitializeListHead(&slot->Link);
        MoveSlot(slot, WorkerState::Waiting);
    }
    Unlock();
}

// A busy worker finishes its current routine first, then takes no further item because m_Stopping
// is set. Items left in the heap stay there for DropRemainingItems.
void WorkQueue::StopWorkers()
{
    // No worker starts once the queue is stopping; wait for the starts already under way.
    QvWaitForEvent(&m_StartsDone, QV_WAIT_INFINITE);
    for (uint32_t i = 0; i < m_MaximumWorkers; i++) {
        WorkerSlot *slot = &m_Slots[i];
        Lock();
        bool live = slot->ThreadLive;
        slot->StopRequested = 1;
        Unlock();
        if (live) {
            QvSetEvent(&slot->Wake);
            QvWaitForThread(&slot->Thread, m_ThreadContext);
        }
    }
}

void WorkQueue::DropRemainingItems()
{
    // Every thread has ended. Items still scheduled are cancelled and released, so their owners
    // see their release routines run; the others are only freed.
    while (!IsListEmpty(&m_Items)) {
        auto *item = reinterpret_cast<WorkItem *>(RemoveHeadList(&m_Items));
        if (item->Node->InHeap) {
            // The node leaves the heap before its item is freed, so the heap keeps no pointer to
            // freed memory.
            DeleteNode(&m_DueHeap, item->Node);
            if (!item->RoutinesReleased) {
                CallReleaseRoutines(item);
            }
        }
        FreeWorkItem(item);
    }
}
