// Rollups: the events an instance emits (action code 2). Each is built through a PopulateEvent of
// the bus owner's context from the instance's key and data tuples, the triggering event's fields,
// the instance's accumulators and state and the configuration's constants, and queued on the
// context; the manager throws the queue in order once every correlator lock is released.
#pragma once

#include "CorrelationContext.h"
#include "Correlator.h"
#include "ListEntry.h"

class IEvent;
class ITagCollection;
struct RollupValue;

// A queued rollup event (on the call's heap) and the reference it holds.
struct QueuedRollup {
    LIST_ENTRY Link;
    IEvent *Event;
};

// 0, or the status of the failing step; a failed rollup queues nothing.
STATUS ProcessRollup(CorrelationContext *context, const RollupSpecification &rollup, Correlator *instance);

// A tag collection of the values (each up to 8 bytes, zero-extended), made through a TagSet of that
// owner; the caller releases it.
STATUS TranslateToCollection(void *owner, uint16_t valueCount, const RollupValue *values,
                             ITagCollection **collection);

// Throws the queued events on the context's bus, oldest first; the bus takes over each reference.
void ThrowQueuedRollups(CorrelationContext *context);
