// The steps each simple enhancer takes per event: the event's IEnhanceEvent (an event without it
// is left alone, with one line), the value, the write with the dispatching bus, the release.
#pragma once

#include "IEvent.h"
#include "IEventBus.h"
#include "Trace.h"

// produce(const void **value) gives the value to write, or a failure it has logged.
template <class Produce>
void EnhanceOneField(DispatchContext *dispatch, IEvent *event, uint32_t fieldId, Produce produce)
{
    IEnhanceEvent *enhance = nullptr;
    STATUS status = QueryInterfaceAs(event, &enhance);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "IEnhanceEvent not implemented by event %x: %!STATUS!",
                 event->GetEventId(), status);
        return;
    }
    const void *value = nullptr;
    if (QV_SUCCESS(produce(&value))) {
        status = enhance->EnhanceFieldData(dispatch->Bus, fieldId, value);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "EnhanceFieldData for event %x failed: %!STATUS!",
                     event->GetEventId(), status);
        }
    }
    enhance->Release();
}
