// FastPopulate of this release: the list form, with its own line when that fails.
#include "PopulateEvent.h"
#include "Trace.h"

STATUS PopulateEvent::FastPopulate(uint32_t eventId, IEventBus *bus, IEvent **event, const FieldPair *fields)
{
    STATUS status = FastPopulateList(eventId, bus, event, fields);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "FastPopulateList failed: %!STATUS!", status);
    }
    return status;
}
