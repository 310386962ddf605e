/*
 * Builds the queue, takes it down again and gives access to its limits and counts. Initialize sets
 * up the locks, events and worker slots first and starts the timer thread last, since that thread
 * uses all of them. It does not clean up when a step fails: a flag or pointer records what was
 * made, and the destructor undoes just that. The lists and the heap are ready from the constructor
 * on, so destruction works after a failure at any step.
 */
#include "WorkQueue.h"

#include <new>

#include "Trace.h"

namespace {
constexpr uint32_t POOL_TAG_WORKER_SLOTS = PoolTag("QVWs");
} // namespace

WorkQueue::WorkQueue(ComponentContext *owner) : WorkQueue(owner, MonotonicRawNow, nullptr) {}

WorkQueue::WorkQueue(ComponentContext *owner, WorkQueueClock clock, void *clockContext)
    : ObjectBase(owner), m_Clock(clock), m_ClockContext(clockContext)
{
    InitializeHeap(&m_DueHeap);
    InitializeListHead(&m_Items);
    InitializeListHead(&m_Releasing);
    InitializeListHead(&m_FreeSlots);
    InitializeListHead(&m_WaitingSlots);
    InitializeListHead(&m_BusySlots);
}

STATUS WorkQueue::Initialize()
{
    STATUS status = QvCreateThreadContext(&m_ThreadContext);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not create thread manager.");
        return status;
    }
    QvInitializeRwLock(&m_Lock);
    m_LockInitialized = 1;
    status = QvInitializeEvent(&m_Event, false, false);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not initialize m_Event: %!STATUS!", status);
        return status;
    }
    m_EventInitialized = 1;
    // Starts out set because no worker start is in progress yet; otherwise a wait for the starts
    // to finish would have nothing to end it.
    status = QvInitializeEvent(&m_StartsDone, true, true);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not initialize m_Event: %!STATUS!", status);
        return status;
    }
    m_StartsDoneInitialized = 1;
    m_Slots = static_cast<WorkerSlot *>(
        AllocatePool(NonPagedPool, sizeof(WorkerSlot) * m_MaximumWorkers, POOL_TAG_WORKER_SLOTS));
    if (m_Slots == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not allocate worker thread storage: %!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Every slot is zeroed before the first event is made. If the event of slot 3 fails, the
    // destructor still reads a valid EventInitialized of 0 in slots 3 to 9.
    for (uint32_t i = 0; i < m_MaximumWorkers; i++) {
        new (&m_Slots[i]) WorkerSlot{};
    }
    for (uint32_t i = 0; i < m_MaximumWorkers; i++) {
        WorkerSlot *slot = &m_Slots[i];
        slot->Queue = this;
        InitializeListHead(&slot->Link);
        status = QvInitializeEvent(&slot->Wake, false, false);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not initialize Worker Event: %!STATUS!", status);
            return status;
        }
        slot->EventInitialized = 1;
        MoveSlot(slot, WorkerState::Free);
    }
    status = CreateTimerThread();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "CreateTimerThread failed: %!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

WorkQueue::~WorkQueue()
{
    // Under the lock, so every worker start either is already counted in m_Starting or sees the
    // flag and does not begin.
    if (m_LockInitialized) {
        Lock();
    }
    // Set before the timer is woken, so the thread finds the flag when it returns from its wait.
    m_Stopping.store(true);
    if (m_LockInitialized) {
        Unlock();
    }
    // The timer hands work to the workers, so it must have ended before they are stopped. Items
    // and heap go after both, when no thread of the queue can reach them.
    if (m_TimerStarted) {
        QvSetEvent(&m_Event);
        QvWaitForThread(&m_TimerThread, m_ThreadContext);
    }
    if (m_Slots != nullptr) {
        StopWorkers();
    }
    DropRemainingItems();
    DestroyHeap(&m_DueHeap);
    if (m_Slots != nullptr) {
        for (uint32_t i = 0; i < m_MaximumWorkers; i++) {
            if (m_Slots[i].EventInitialized) {
                QvDestroyEvent(&m_Slots[i].Wake);
            }
        }
        FreePool(m_Slots, POOL_TAG_WORKER_SLOTS);
    }
    if (m_StartsDoneInitialized) {
        QvDestroyEvent(&m_StartsDone);
    }
    if (m_EventInitialized) {
        QvDestroyEvent(&m_Event);
    }
    if (m_LockInitialized) {
        QvDestroyRwLock(&m_Lock);
    }
    // Deleted last, since waiting for the timer thread still needs it.
    if (m_ThreadContext != nullptr) {
        QvDeleteThreadContext(m_ThreadContext);
    }
}

STATUS WorkQueue::GetStatistics(uint32_t *maximumWorkers, uint32_t *idleLimit, uint32_t *idlePeriodMs,
                                uint32_t *liveWorkers, uint32_t *busyWorkers)
{
    // One hold of the lock makes the numbers fit together. With 3 busy and 2 waiting workers, live
    // is 5 and busy is 3; free slots have no part in either.
    Lock();
    *maximumWorkers = m_MaximumWorkers;
    *idleLimit = m_IdleLimit;
    *idlePeriodMs = m_IdlePeriodMs;
    *liveWorkers = m_BusyCount + m_WaitingCount;
    *busyWorkers = m_BusyCount;
    Unlock();
    return STATUS_SUCCESS;
}

STATUS WorkQueue::SetIdleLimits(uint32_t idleLimit, uint32_t idlePeriodMs)
{
    // A limit equal to the maximum is accepted: with 10 workers, 10 passes and 11 is refused,
    // leaving both settings as they were.
    if (idleLimit > m_MaximumWorkers) {
        return STATUS_INVALID_PARAMETER;
    }
    Lock();
    m_IdleLimit = idleLimit;
    m_IdlePeriodMs = idlePeriodMs;
    Unlock();
    return STATUS_SUCCESS;
}

STATUS WorkQueue::Reserved()
{
    return STATUS_NOT_IMPLEMENTED;
}

void WorkQueue::WakeTimer()
{
    QvSetEvent(&m_Event);
}
