/*
 * Hands out the event's fields by pointer and throws a new event on the current bus.
 */
#include "ReapProcessEvent.h"

#include "HostServices.h"
#include "IEventBus.h"
#include "Trace.h"

const void *ReapProcessEvent::GetFieldPointer(uint32_t fieldId)
{
    switch (fieldId) {
    case FIELD_ID_UPID:
        // The pointer leads into the event itself, so it is valid only while the event lives.
        return &m_Upid;
    case FIELD_ID_EVENT_ID:
        return &m_EventId;
    default:
        return nullptr;
    }
}

STATUS ThrowReapEvent(uint64_t upid)
{
    auto *event = new ReapProcessEvent(nullptr, upid);
    if (event == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Couldn't create ReapProcess event");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    void *found = nullptr;
    STATUS status = HostServices::GetEventBusByContext(nullptr, IID_IEventBus, &found);
    if (QV_FAILED(status)) {
        // The event has not been handed to a bus yet, so the reference from its creation is
        // dropped here.
        event->Release();
        return status;
    }
    auto *bus = static_cast<IEventBus *>(found);
    status = bus->QVAsyncEventThrow(event, 0);
    bus->Release();
    return status;
}
