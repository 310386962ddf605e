// The telemetry source (class 1094, one per process): a recurring item on the shared work queue
// that reads the serviceable module's socket-call counters (its `syscalls` file, which the module
// clears on each read) and host statistics, and throws TelemetryCounters (0x308004A6, from the
// second good run on, with the seconds since the previous one) and TelemetryStats (0x30800479).
// The interval, a day until then, is set by event 294: its route value is the interval in seconds.
#pragma once

#include <atomic>

#include "ComponentContracts.h"
#include "EventSource.h"
#include "WorkQueue.h"

class UidState;

inline constexpr uint32_t EVENT_ID_TELEMETRY_COUNTERS = 0x308004A6;
inline constexpr uint32_t EVENT_ID_TELEMETRY_STATS = 0x30800479;

class TelemetrySource : public EventSource, public IActor, public IReceiveInterface {
public:
    explicit TelemetrySource(ComponentContext *owner) : ObjectBase(owner) {}

    // Makes the work queue (class 1073).
    STATUS Initialize();

    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    // Schedules the first run at once.
    STATUS Start() override;
    // Releases the work item, waiting for a run in progress.
    STATUS Stop() override;
    // Event 294: the next re-arm waits route seconds (1 to 4,294,967; 0 is refused, more is cut).
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;
    // Keeps the first UidState (0x800003FD, 2000) it is given, refusing another.
    STATUS ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *pointer) override;

protected:
    ~TelemetrySource() override;

private:
    static void CollectTelemetry(WorkItem *item, void *context);

    IWorkQueue *m_Queue = nullptr;
    WorkItem *m_Item = nullptr;
    std::atomic<UidState *> m_UidState{nullptr};
};

// Test seam: the raw monotonic clock the runs measure their intervals by (100 ns units); null
// restores the system's. The next good run counts as the first.
void SetTelemetryClock(WorkQueueClock clock, void *context);
