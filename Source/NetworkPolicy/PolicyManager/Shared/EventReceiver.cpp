// The policy manager's events: containment (657) and its release (658, and 182 without a
// completion event), each completion carrying the cloud's request id and the status.
#include "ContainmentCompletion.h"
#include "NetworkPolicyManager.h"
#include "Trace.h"

// Runs the request to its end before it throws the completion, so that the event carries the final
// status. A refused operation returns before the switch and throws none.
STATUS NetworkPolicyManager::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    Operation operation(this);
    if (!operation) {
        return STATUS_UNSUCCESSFUL;
    }
    STATUS status;
    // Only the low 16 bits pick the request: an id of 0x30800291 would give 0x0291, which is 657,
    // EVENT_CONTAIN.
    switch (event->GetEventId() & 0xFFFF) {
    case EVENT_CONTAIN:
        status = ContainMachine();
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Containment failed: 0x%x", uint32_t(status));
        } else {
            QV_TRACE(TRACE_INFO, FAC_NETWORK_POLICY, "Containment complete");
        }
        ThrowContainmentCompletion(dispatch->Bus, event, EVENT_CONTAINMENT_COMPLETE, status);
        return status;
    case EVENT_UNCONTAIN:
        status = UncontainMachine();
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Uncontainment failed: 0x%x", uint32_t(status));
        } else {
            QV_TRACE(TRACE_INFO, FAC_NETWORK_POLICY, "Uncontainment complete");
        }
        ThrowContainmentCompletion(dispatch->Bus, event, EVENT_UNCONTAINMENT_COMPLETE, status);
        return status;
    // The same release as 658, but its outcome shows just in the log and the returned status.
    case EVENT_UNCONTAIN_QUIET:
        status = UncontainMachine();
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "UncontainMachine() failed: %!STATUS!", status);
        }
        return status;
    // Events of other kinds are not an error.
    default:
        return STATUS_SUCCESS;
    }
}
