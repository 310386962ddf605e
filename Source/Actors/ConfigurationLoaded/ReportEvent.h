// What both reports share: making a new event record under the bus's context, filling it with the
// pairs in one call and throwing it on that bus.
#pragma once

#include "IEvent.h"
#include "IEventBus.h"

// failure is the message logged (with the status) when the record refuses the fields.
STATUS ThrowReport(IEventBus *bus, uint32_t eventId, const FieldPair *fields, const char *failure);
