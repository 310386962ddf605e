// The shared work queue's interface: components schedule work items to run once after a delay in
// milliseconds on the queue's worker threads, re-arm them from inside their own routine, cancel
// them, and release one-shot items all at once by the release handle they were bound to.
#pragma once

#include <cstdint>

#include "ObjectBase.h"
#include "Status.h"

// Opaque to its users; made by CreateWorkItem or CreateAndActivateWorkItem.
struct WorkItem;

// Work and cancel routines of an item made by CreateWorkItem.
typedef void (*WorkItemRoutine)(WorkItem *item, void *context);
// Work and release routines of a one-shot item.
typedef void (*WorkItemSimpleRoutine)(void *context);

class IWorkQueue : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IWorkQueue;

    // A new item, not scheduled; cancelRoutine may be null.
    virtual STATUS CreateWorkItem(WorkItemRoutine workRoutine, WorkItemRoutine cancelRoutine, void *context,
                                  WorkItem **item) = 0;
    // Schedules the item delayMs from now; from inside the item's own routine (or while it runs
    // elsewhere) the new time applies after the routine returns.
    virtual STATUS ActivateWorkItem(WorkItem *item, uint32_t delayMs) = 0;
    // Unschedules the item; while it runs on another thread, waits until its routine returned.
    // From inside its own routine: 0xC0000001, nothing waited for.
    virtual STATUS CancelWorkItem(WorkItem *item) = 0;
    // Cancels the item, calls its cancel routine and frees it. From inside its own routine the
    // item is freed once that routine has returned.
    virtual STATUS ReleaseWorkItem(WorkItem *item) = 0;
    // A one-shot item bound to releaseHandle (not 0) that frees itself after it ran; its release
    // routine (may be null) runs once, after the work routine or when the item is released.
    virtual STATUS CreateAndActivateWorkItem(WorkItemSimpleRoutine routine,
                                             WorkItemSimpleRoutine releaseRoutine, void *context,
                                             uintptr_t releaseHandle, uint32_t delayMs) = 0;
    // Releases every one-shot item bound to the handle; returns when all of them are gone.
    virtual void ReleaseWorkItems(uintptr_t releaseHandle) = 0;
    virtual STATUS GetStatistics(uint32_t *maximumWorkers, uint32_t *idleLimit, uint32_t *idlePeriodMs,
                                 uint32_t *liveWorkers, uint32_t *busyWorkers) = 0;
    // Idle workers above idleLimit are ended every idlePeriodMs; a limit above the maximum
    // number of workers gives 0xC000000D.
    virtual STATUS SetIdleLimits(uint32_t idleLimit, uint32_t idlePeriodMs) = 0;
    // Always 0xC0000002.
    virtual STATUS Reserved() = 0;

protected:
    ~IWorkQueue() = default;
};
