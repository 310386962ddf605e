// Caps on what the correlators hold, so a flood of keys that never see a follow-up (ten million
// process starts, say) keeps memory flat: live instances per container and per process, pending
// timers. At a cap a new instance or timer is refused like an allocation failure (0xC000009A),
// counted, and reported at most once per interval with a trace line and to the error manager, so
// the cloud learns that new detections are blind meanwhile.
#pragma once

#include <atomic>
#include <cstdint>

#include "MonotonicClock.h"
#include "Status.h"

inline constexpr uint32_t CONTAINER_INSTANCE_CAP = 65536;
inline constexpr uint32_t PROCESS_INSTANCE_CAP = 262144;
inline constexpr uint32_t PENDING_TIMER_CAP = 262144;
// 100 ns units: ten seconds between two reports.
inline constexpr uint64_t CAP_REPORT_INTERVAL = 100000000;

// What the error manager is told: parameter 1 of the report.
enum CorrelatorCapKind : uint64_t {
    CAP_CONTAINER_INSTANCES = 1,
    CAP_PROCESS_INSTANCES = 2,
    CAP_PENDING_TIMERS = 3,
};

struct CorrelatorLimits {
    uint32_t ContainerInstanceCap = CONTAINER_INSTANCE_CAP;
    uint32_t ProcessInstanceCap = PROCESS_INSTANCE_CAP;
    std::atomic<uint32_t> LiveInstances{0};
    std::atomic<uint64_t> RefusedInstances{0};
    std::atomic<uint64_t> RefusedTimers{0};
    // No report before this clock value.
    std::atomic<uint64_t> NextReport{0};
    MonotonicClock Now = MonotonicRawNow;
    void *ClockContext = nullptr;
};

// Takes one instance from the container's count and the process's; false at a cap (counted,
// reported).
bool ReserveInstance(CorrelatorLimits *limits, std::atomic<uint32_t> *containerLive, uint64_t containerId);
void ReleaseInstance(CorrelatorLimits *limits, std::atomic<uint32_t> *containerLive);
// Counts and reports a timer refused with that many pending.
void RefuseTimer(CorrelatorLimits *limits, uint32_t pending);
