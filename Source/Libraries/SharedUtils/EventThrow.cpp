/*
 * Creates a populate record in the bus owner's context, fills it into an event and throws that
 * event, returning the first failure. The current-bus holder pairs the reference taken by Get with
 * a release at scope end.
 */
#include "EventThrow.h"

#include "HostServices.h"
#include "Trace.h"

STATUS PopulateAndThrow(IEventBus *bus, uint32_t eventId, const FieldPair *fields, ThrowMode mode,
                        const ThrowMessages &messages)
{
    IPopulateEvent *populate = nullptr;
    STATUS status =
        HostServices::CreateInstance(static_cast<ComponentContext *>(bus->GetOwner()), CLSID_PopulateEvent,
                                     IID_IPopulateEvent, reinterpret_cast<void **>(&populate));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, messages.Facility, messages.CreateFailure, status);
        return status;
    }
    IEvent *event = nullptr;
    status = populate->FastPopulate(eventId, bus, &event, fields);
    // Released on success and failure alike; the event carries its own reference, which the throw
    // below takes over.
    populate->Release();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, messages.Facility, messages.PopulateFailure, status);
        return status;
    }
    return mode == ThrowMode::Immediate ? bus->ThrowImmediate(event) : bus->QVThrow(event);
}

CurrentEventBus::~CurrentEventBus()
{
    if (m_Bus != nullptr) {
        m_Bus->Release();
    }
}

STATUS CurrentEventBus::Get(uint32_t facility)
{
    STATUS status =
        HostServices::GetEventBusByContext(nullptr, IID_IEventBus, reinterpret_cast<void **>(&m_Bus));
    if (QV_FAILED(status)) {
        // Null after a failure keeps the destructor from releasing a reference that was never
        // handed out.
        m_Bus = nullptr;
        QV_TRACE(TRACE_ERROR, facility, "EventBus doesn't exist: %!STATUS!", status);
    }
    return status;
}
