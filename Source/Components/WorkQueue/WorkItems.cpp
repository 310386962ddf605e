// The work items: creation, activation, cancellation and release.
#include <new>

#include "SafeInt.h"
#include "Trace.h"
#include "WorkQueue.h"

namespace {
constexpr uint32_t POOL_TAG_WORK_ITEM = PoolTag("QVWi");
// One millisecond in the clock's 100 ns units.
constexpr uint64_t TICKS_PER_MS = 10000;

// Makes an item that is on no list and not in the heap. Each failure undoes the steps before it,
// so the caller gets either a complete item or null.
STATUS AllocateItem(void *context, WorkItem **result)
{
    *result = nullptr;
    auto *item = static_cast<WorkItem *>(AllocatePool(NonPagedPool, sizeof(WorkItem), POOL_TAG_WORK_ITEM));
    if (item == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not allocate memory for workItem");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Pool memory has no defined content, so the item is zeroed here: no running thread, no
    // reactivation and no release handle.
    new (item) WorkItem{};
    // Linked to itself, the item can be taken off a list even if it was never put on one.
    InitializeListHead(&item->Link);
    STATUS status = QvInitializeEvent(&item->Done, true, false);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "QvInitializeEvent failed: %!STATUS!", status);
        FreePool(item, POOL_TAG_WORK_ITEM);
        return status;
    }
    item->Node = CreateNode(item);
    if (item->Node == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not create node");
        QvDestroyEvent(&item->Done);
        FreePool(item, POOL_TAG_WORK_ITEM);
        return STATUS_UNSUCCESSFUL;
    }
    item->Context = context;
    *result = item;
    return STATUS_SUCCESS;
}
} // namespace

// Called without the lock, so the routines may call back into the queue. Items from CreateWorkItem
// have at most a cancel routine and one-shot items at most a release routine, so no more than one
// of the two runs.
void CallReleaseRoutines(WorkItem *item)
{
    if (item->CancelRoutine != nullptr) {
        item->CancelRoutine(item, item->Context);
    }
    if (item->ReleaseRoutine != nullptr) {
        item->ReleaseRoutine(item->Context);
    }
}

void FreeWorkItem(WorkItem *item)
{
    FreeNode(item->Node);
    QvDestroyEvent(&item->Done);
    FreePool(item, POOL_TAG_WORK_ITEM);
}

// The product cannot overflow, as a 32-bit delay times 10000 stays far below 64 bits; only adding
// the current time can. A delay of 5 ms gives now + 50000.
STATUS WorkQueue::DueTime(uint32_t delayMs, uint64_t *due) const
{
    ULONGLONG sum = 0;
    STATUS status = RtlULongLongAdd(Now(), ULONGLONG(delayMs) * TICKS_PER_MS, &sum);
    *due = sum;
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "RtlULongLongAdd failed: %!STATUS!", status);
    }
    return status;
}

bool WorkQueue::IsDue(uint64_t due, uint64_t now) const
{
    // The first test also keeps the unsigned difference from wrapping for a time already past.
    // With now at 50000, a due time of 60000 counts as due and 60001 does not.
    return due <= now || due - now <= TICKS_PER_MS;
}

bool WorkQueue::IsReleasing(uintptr_t releaseHandle) const
{
    for (LIST_ENTRY *entry = m_Releasing.Flink; entry != &m_Releasing; entry = entry->Flink) {
        // The cast works because Link is the first member of ReleaseRecord; WorkItem is laid out
        // the same way for the same reason.
        if (reinterpret_cast<const ReleaseRecord *>(entry)->Handle == releaseHandle) {
            return true;
        }
    }
    return false;
}

STATUS WorkQueue::CreateWorkItem(WorkItemRoutine workRoutine, WorkItemRoutine cancelRoutine, void *context,
                                 WorkItem **item)
{
    WorkItem *created = nullptr;
    STATUS status = AllocateItem(context, &created);
    if (QV_FAILED(status)) {
        *item = nullptr;
        return status;
    }
    created->WorkRoutine = workRoutine;
    created->CancelRoutine = cancelRoutine;
    // The item joins the list only when its routines are set, so nobody walking the list under the
    // lock sees it half filled.
    Lock();
    InsertTailList(&m_Items, &created->Link);
    Unlock();
    *item = created;
    return STATUS_SUCCESS;
}

STATUS WorkQueue::ActivateWorkItem(WorkItem *item, uint32_t delayMs)
{
    uint64_t due = 0;
    STATUS status = DueTime(delayMs, &due);
    if (QV_FAILED(status)) {
        return STATUS_INTEGER_OVERFLOW;
    }
    Lock();
    // A running item is not put back into the heap, where another worker could pick it up during
    // the run. Only the time is noted, and a later call during the same run replaces an earlier
    // one.
    if (item->RunningThread != 0) {
        item->Reactivation = due;
        Unlock();
        return STATUS_SUCCESS;
    }
    status = InsertNode(&m_DueHeap, item->Node, due);
    Unlock();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Node is already in heap");
        return status;
    }
    // The new item may be due before the one the timer is waiting for, so the timer has to work
    // out its wait again.
    QvSetEvent(&m_Event);
    return STATUS_SUCCESS;
}

STATUS WorkQueue::CancelWorkItem(WorkItem *item)
{
    Lock();
    // Taken out of the heap before the running check and under the same hold of the lock, so no
    // new run can begin from the old schedule.
    DeleteNode(&m_DueHeap, item->Node);
    if (item->RunningThread == 0) {
        Unlock();
        return STATUS_SUCCESS;
    }
    // Waiting here would block the thread on the end of its own run.
    if (item->RunningThread == QvCurrentThreadId()) {
        Unlock();
        return STATUS_UNSUCCESSFUL;
    }
    item->Cancel = 1;
    // Counted before the lock is dropped, so the worker that ends the run can know that someone
    // waits.
    item->CancelWaiters++;
    Unlock();
    QvWaitForEvent(&item->Done, QV_WAIT_INFINITE);
    Lock();
    // Done stays set until each waiter has passed. With two cancellers the first lowers the count
    // to 1 and leaves it set, and the second reaches 0 and resets it for the next run.
    if (--item->CancelWaiters == 0) {
        QvResetEvent(&item->Done);
    }
    Unlock();
    return STATUS_SUCCESS;
}

STATUS WorkQueue::ReleaseWorkItem(WorkItem *item)
{
    (void)CancelWorkItem(item);
    Lock();
    // Decides who frees the item. CancelWorkItem's result can be ignored because its one refusal,
    // a call from the item's own routine, is found again here.
    bool fromOwnRun = item->RunningThread == QvCurrentThreadId();
    // Read and set under one hold of the lock, which is what makes the routines run once. They are
    // called after Unlock because they may use the queue.
    bool callRoutines = !item->RoutinesReleased;
    item->RoutinesReleased = 1;
    Unlock();
    if (callRoutines) {
        CallReleaseRoutines(item);
    }
    Lock();
    RemoveEntryList(&item->Link);
    InitializeListHead(&item->Link);
    if (fromOwnRun) {
        // The worker still uses the item: it frees it when the run is over.
        item->FreeByWorker = 1;
        Unlock();
        return STATUS_SUCCESS;
    }
    Unlock();
    FreeWorkItem(item);
    return STATUS_SUCCESS;
}

STATUS WorkQueue::CreateAndActivateWorkItem(WorkItemSimpleRoutine routine,
                                            WorkItemSimpleRoutine releaseRoutine, void *context,
                                            uintptr_t releaseHandle, uint32_t delayMs)
{
    // Zero marks an item bound to no handle or already claimed, so it cannot serve as a handle.
    if (releaseHandle == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "ReleaseHandle can not be zero");
        return STATUS_INVALID_PARAMETER;
    }
    WorkItem *item = nullptr;
    STATUS status = AllocateItem(context, &item);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "CreateWorkItem failed: %!STATUS!", status);
        return status;
    }
    item->SimpleRoutine = routine;
    item->ReleaseRoutine = releaseRoutine;
    uint64_t due = 0;
    status = DueTime(delayMs, &due);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "ActivateWorkItem failed: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        // The release routine is not called on the failure paths, so context still belongs to the
        // caller.
        FreeWorkItem(item);
        return STATUS_INTEGER_OVERFLOW;
    }
    // Bound and scheduled under one hold of the lock, so a ReleaseWorkItems of the handle either
    // finds the item in place or refuses it.
    Lock();
    if (IsReleasing(releaseHandle)) {
        Unlock();
        FreeWorkItem(item);
        return STATUS_TOO_LATE;
    }
    item->ReleaseHandle = releaseHandle;
    InsertTailList(&m_Items, &item->Link);
    InsertNode(&m_DueHeap, item->Node, due);
    Unlock();
    QvSetEvent(&m_Event);
    return STATUS_SUCCESS;
}

void WorkQueue::ReleaseWorkItems(uintptr_t releaseHandle)
{
    if (releaseHandle == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "ReleaseHandle must not be 0");
        return;
    }
    // The record lives on this stack, so it must be off m_Releasing before the method returns.
    // While it is listed, new items for the handle get STATUS_TOO_LATE.
    ReleaseRecord record{{}, releaseHandle};
    LIST_ENTRY claimed;
    InitializeListHead(&claimed);
    Lock();
    InsertTailList(&m_Releasing, &record.Link);
    for (LIST_ENTRY *entry = m_Items.Flink; entry != &m_Items;) {
        auto *item = reinterpret_cast<WorkItem *>(entry);
        // The next entry is read first, because moving the item to the private list changes its
        // links.
        entry = entry->Flink;
        if (item->ReleaseHandle == releaseHandle) {
            item->ReleaseHandle = 0;
            // Out of the heap while the lock is still held, so a claimed item that is not yet
            // running cannot start any more.
            DeleteNode(&m_DueHeap, item->Node);
            RemoveEntryList(&item->Link);
            InsertTailList(&claimed, &item->Link);
        }
    }
    // Releasing takes the lock again and may wait for a running routine, so it has to happen
    // outside this hold.
    Unlock();
    // ReleaseWorkItem takes each item off the private list.
    while (!IsListEmpty(&claimed)) {
        ReleaseWorkItem(reinterpret_cast<WorkItem *>(claimed.Flink));
    }
    Lock();
    RemoveEntryList(&record.Link);
    Unlock();
}
