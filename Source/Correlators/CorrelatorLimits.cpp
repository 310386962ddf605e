/*
 * Counts live correlator instances against a container cap and a process cap, and turns refusals
 * at these caps or at the timer cap into rate-limited reports. No lock is taken: the counts are
 * atomics, so threads share one CorrelatorLimits. Each successful ReserveInstance needs one
 * ReleaseInstance with the same container count.
 */
#include "CorrelatorLimits.h"

#include "HostServices.h"
#include "IErrorManager.h"
#include "Trace.h"

namespace {
// True for the one caller that may report now.
bool ReportDue(CorrelatorLimits *limits)
{
    uint64_t now = limits->Now(limits->ClockContext);
    uint64_t next = limits->NextReport.load(std::memory_order_relaxed);
    // Of several threads that see the interval over, the exchange lets one through, as the others
    // find NextReport changed. It starts at 0, so the first refusal is reported at once. Instance
    // and timer refusals share the interval.
    return now >= next && limits->NextReport.compare_exchange_strong(next, now + CAP_REPORT_INTERVAL,
                                                                     std::memory_order_relaxed);
}

void ReportToErrorManager(CorrelatorCapKind kind, uint64_t refused, uint64_t detail)
{
    auto *errors = static_cast<IErrorManager *>(HostServices::GetErrorManager(IID_IErrorManager));
    if (errors != nullptr) {
        errors->ReportError(FAC_CORRELATORS, STATUS_INSUFFICIENT_RESOURCES, 0, __LINE__, kind, refused,
                            detail);
    }
}

bool TakeOne(std::atomic<uint32_t> *count, uint32_t cap)
{
    // fetch_add gives the count before the addition: with a cap of 65536, a prior 65535 is the
    // last one let in, and 65536 is taken back below. The count can thus pass the cap for a
    // moment.
    if (count->fetch_add(1, std::memory_order_relaxed) < cap) {
        return true;
    }
    count->fetch_sub(1, std::memory_order_relaxed);
    return false;
}
} // namespace

bool ReserveInstance(CorrelatorLimits *limits, std::atomic<uint32_t> *containerLive, uint64_t containerId)
{
    CorrelatorCapKind kind = CAP_CONTAINER_INSTANCES;
    if (TakeOne(containerLive, limits->ContainerInstanceCap)) {
        if (TakeOne(&limits->LiveInstances, limits->ProcessInstanceCap)) {
            return true;
        }
        // The container's share goes back, or each refusal by the process cap would shrink that
        // container's room for good.
        containerLive->fetch_sub(1, std::memory_order_relaxed);
        kind = CAP_PROCESS_INSTANCES;
    }
    uint64_t refused = limits->RefusedInstances.fetch_add(1, std::memory_order_relaxed) + 1;
    if (ReportDue(limits)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS,
                 "Correlator instance cap reached (container %I64x: %u live of %u, process: %u live of %u), "
                 "%I64u refused:%!STATUS!",
                 containerId, containerLive->load(std::memory_order_relaxed), limits->ContainerInstanceCap,
                 limits->LiveInstances.load(std::memory_order_relaxed), limits->ProcessInstanceCap, refused,
                 STATUS_INSUFFICIENT_RESOURCES);
        ReportToErrorManager(kind, refused, containerId);
    }
    return false;
}

void ReleaseInstance(CorrelatorLimits *limits, std::atomic<uint32_t> *containerLive)
{
    containerLive->fetch_sub(1, std::memory_order_relaxed);
    limits->LiveInstances.fetch_sub(1, std::memory_order_relaxed);
}

void RefuseTimer(CorrelatorLimits *limits, uint32_t pending)
{
    uint64_t refused = limits->RefusedTimers.fetch_add(1, std::memory_order_relaxed) + 1;
    if (ReportDue(limits)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS,
                 "Correlator timer cap reached (%u pending), %I64u refused:%!STATUS!", pending, refused,
                 STATUS_INSUFFICIENT_RESOURCES);
        ReportToErrorManager(CAP_PENDING_TIMERS, refused, pending);
    }
}
