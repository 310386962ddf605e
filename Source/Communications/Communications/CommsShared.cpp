/*
 * Builds a small event from a request id and the current time and passes it to
 * Communications::QueueEvent, the same path other outgoing events take into the log. The receive
 * thread calls it while it still holds the incoming event.
 */
#include "CommsShared.h"

#include "Communications.h"
#include "HostServices.h"
#include "QvFile.h"
#include "Trace.h"

STATUS AcknowledgeCloudRequest(Communications *communications, IEventBus *bus, const FieldBuffer *requestId,
                               uint32_t eventId)
{
    // The caller has already ruled out a null pointer; an empty id is refused before anything is
    // created.
    if (requestId->Length == 0) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Bad CloudRequestId (zero length)");
        return STATUS_UNSUCCESSFUL;
    }
    Timestamp now = QvCurrentTime();
    void *found = nullptr;
    STATUS status = HostServices::CreateInstance(static_cast<ComponentContext *>(communications->GetOwner()),
                                                 CLSID_PopulateEvent, IID_IPopulateEvent, &found);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Couldn't create PopulateEvent %!STATUS!", status);
        return status;
    }
    auto *populate = static_cast<IPopulateEvent *>(found);
    // The pairs point at the caller's id and at a local, so both must stay valid until
    // FastPopulate returns.
    FieldPair fields[] = {{FIELD_ID_CLOUD_REQUEST_ID, requestId}, {FIELD_ID_TIME_STAMP, &now}, {0, nullptr}};
    IEvent *event = nullptr;
    status = populate->FastPopulate(EVENT_ID_CLOUD_REQUEST_RECEIVED, bus, &event, fields);
    populate->Release();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Couldn't populate CloudRequestReceived: %!STATUS!",
                 status);
        return status;
    }
    QV_TRACE(TRACE_DEBUG, FAC_COMMUNICATIONS, "Acknowledging cloud request of event %08x", eventId);
    status = communications->QueueEvent(bus, event, ROUTE_HIGH_PRIORITY);
    // QueueEvent leaves the reference with its caller, so it is released here whether or not
    // queueing worked.
    event->Release();
    return status;
}
