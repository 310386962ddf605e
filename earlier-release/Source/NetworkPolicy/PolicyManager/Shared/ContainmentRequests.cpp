/*
 * Turns a containment event into one call on the policy manager and one completion event.
 * ProcessEvent gets the manager, has CarryOut make the call and log its outcome, then throws the
 * completion with that same status, so whoever hears the event and whoever called ProcessEvent
 * learn the same result. Both interfaces obtained on the way are released before it returns.
 */
#include "ContainmentRequests.h"

#include "ContainmentCompletion.h"
#include "HostServices.h"
#include "INetworkPolicyManager.h"
#include "Trace.h"

namespace {
// Contains or releases the host; the result is logged before anyone hears of it.
STATUS CarryOut(INetworkPolicyManager *policy, bool contain)
{
    const STATUS status = contain ? policy->ContainMachine() : policy->UncontainMachine();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY,
                 contain ? "Containment failed: 0x%x" : "Uncontainment failed: 0x%x", uint32_t(status));
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Network policy request failed: %!STATUS!", status);
    } else {
        QV_TRACE(TRACE_INFO, FAC_NETWORK_POLICY, contain ? "Containment complete" : "Uncontainment complete");
    }
    return status;
}
} // namespace

STATUS EventReceiver::ProcessEvent(DispatchContext *, IEvent *event, ULONG)
{
    auto *owner = static_cast<ComponentContext *>(GetOwner());
    INetworkPolicyManager *policy = nullptr;
    STATUS status = HostServices::CreateInstance(owner, CLSID_NetworkPolicyManager, IID_INetworkPolicyManager,
                                                 reinterpret_cast<void **>(&policy));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Could not create network policy manager: %!STATUS!",
                 status);
        return status;
    }
    // Only the low 16 bits name the event: an id of 0x10291 gives 0x0291, which is 657, a request
    // to contain. An event of another type falls through and returns the success of getting the
    // manager.
    const uint32_t type = event->GetEventId() & 0xFFFF;
    if (type == EVENT_CONTAIN || type == EVENT_UNCONTAIN) {
        status = CarryOut(policy, type == EVENT_CONTAIN);
        IEventBus *bus = nullptr;
        // Kept apart from status, so that a missing bus costs the completion event but does not
        // replace the containment result returned below.
        STATUS found =
            HostServices::GetEventBusByContext(owner, IID_IEventBus, reinterpret_cast<void **>(&bus));
        if (QV_FAILED(found)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Couldn't get EventBus: %!STATUS!", found);
        } else {
            ThrowContainmentCompletion(
                bus, event, type == EVENT_CONTAIN ? EVENT_CONTAINMENT_COMPLETE : EVENT_UNCONTAINMENT_COMPLETE,
                status);
            bus->Release();
        }
    }
    policy->Release();
    return status;
}

void ReportNpmNotCreated(STATUS status)
{
    QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Could not create NPM: %!STATUS!", status);
}
