// The policy manager's events: containment (657) and its release (658, and 182 without a
// completion event), each completion carrying the cloud's request id and the status.
#include <ctime>

#include "HostServices.h"
#include "IEvent.h"
#include "NetworkPolicyManager.h"
#include "Trace.h"

namespace {
constexpr uint32_t EVENT_CONTAIN = 657;
constexpr uint32_t EVENT_UNCONTAIN = 658;
constexpr uint32_t EVENT_UNCONTAIN_QUIET = 182;
constexpr uint32_t EVENT_CONTAINMENT_COMPLETE = 0x3080028F;
constexpr uint32_t EVENT_UNCONTAINMENT_COMPLETE = 0x30800290;
constexpr uint32_t FIELD_CLOUD_REQUEST_ID = 600;
constexpr uint32_t FIELD_TIME = 1;
constexpr uint32_t FIELD_STATUS = 4;

// The real-time clock in 100-ns units since 1601-01-01.
uint64_t SystemTime()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return uint64_t(now.tv_sec) * 10000000u + uint64_t(now.tv_nsec) / 100u + 116444736000000000ull;
}
} // namespace

STATUS NetworkPolicyManager::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    Operation operation(this);
    if (!operation) {
        return STATUS_UNSUCCESSFUL;
    }
    STATUS status;
    switch (event->GetEventId() & 0xFFFF) {
    case EVENT_CONTAIN:
        status = ContainMachine();
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Containment failed: 0x%x", uint32_t(status));
        } else {
            QV_TRACE(TRACE_INFO, FAC_NETWORK_POLICY, "Containment complete");
        }
        ThrowCompletion(dispatch, event, EVENT_CONTAINMENT_COMPLETE, status);
        return status;
    case EVENT_UNCONTAIN:
        status = UncontainMachine();
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Uncontainment failed: 0x%x", uint32_t(status));
        } else {
            QV_TRACE(TRACE_INFO, FAC_NETWORK_POLICY, "Uncontainment complete");
        }
        ThrowCompletion(dispatch, event, EVENT_UNCONTAINMENT_COMPLETE, status);
        return status;
    case EVENT_UNCONTAIN_QUIET:
        status = UncontainMachine();
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "UncontainMachine() failed: %!STATUS!", status);
        }
        return status;
    default:
        return STATUS_SUCCESS;
    }
}

void NetworkPolicyManager::ThrowCompletion(DispatchContext *dispatch, IEvent *request, uint32_t eventId,
                                           STATUS status)
{
    IEventBus *bus = dispatch->Bus;
    IPopulateEvent *populate = nullptr;
    STATUS created =
        HostServices::CreateInstance(static_cast<ComponentContext *>(bus->GetOwner()), CLSID_PopulateEvent,
                                     IID_IPopulateEvent, reinterpret_cast<void **>(&populate));
    if (QV_FAILED(created)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Couldn't instantiate IPopulateEvent: %!STATUS!", created);
        return;
    }
    const uint64_t now = SystemTime();
    const uint32_t value = uint32_t(status);
    const FieldPair fields[] = {{FIELD_CLOUD_REQUEST_ID, request->GetFieldPointer(FIELD_CLOUD_REQUEST_ID)},
                                {FIELD_TIME, &now},
                                {FIELD_STATUS, &value},
                                {0, nullptr}};
    IEvent *completion = nullptr;
    STATUS populated = populate->FastPopulate(eventId, bus, &completion, fields);
    if (QV_FAILED(populated)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Couldn't fast populate response: %!STATUS!", populated);
    } else {
        bus->QVThrow(completion);
    }
    populate->Release();
}
