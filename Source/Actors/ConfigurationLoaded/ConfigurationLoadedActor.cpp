/*
 * Answers a loaded configuration by running DoAgentOnline and then DoOsVersionInfo on the bus of
 * the dispatch context, after checking the event's type. Both reports end in ThrowReport, which
 * builds an event from their field list and throws it on that same bus.
 */
#include "ConfigurationLoadedActor.h"

#include "HostServices.h"
#include "ReportEvent.h"
#include "Trace.h"

STATUS ThrowReport(IEventBus *bus, uint32_t eventId, const FieldPair *fields, const char *failure)
{
    IPopulateEvent *populate = nullptr;
    STATUS status =
        HostServices::CreateInstance(static_cast<ComponentContext *>(bus->GetOwner()), CLSID_PopulateEvent,
                                     IID_IPopulateEvent, reinterpret_cast<void **>(&populate));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not create PopulateEvent: %!STATUS!", status);
        return status;
    }
    IEvent *event = nullptr;
    status = populate->FastPopulate(eventId, bus, &event, fields);
    // Released before the status is checked, so that both outcomes drop it.
    populate->Release();
    if (QV_FAILED(status)) {
        // The caller's text is itself the format, so it must hold exactly one status placeholder.
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, failure, status);
        return status;
    }
    bus->QVThrow(event);
    return STATUS_SUCCESS;
}

STATUS ConfigurationLoadedActor::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    const uint32_t eventId = event->GetEventId();
    if ((eventId & 0xFFFF) != EVENT_TYPE_CONFIGURATION_LOADED) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Invalid event to ConfigurationLoadedActor: %08x", eventId);
        return STATUS_INVALID_PARAMETER;
    }
    // A report that stopped ends the handling: nothing is thrown after its line.
    STATUS status = DoAgentOnline(dispatch->Bus, event);
    if (QV_SUCCESS(status)) {
        status = DoOsVersionInfo(dispatch->Bus);
    }
    return status;
}
