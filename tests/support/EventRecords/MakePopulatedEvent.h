// Event records made by the record's own factory, for tests, benchmarks and fuzz targets.
#pragma once

#include <cstdint>

#include "IEvent.h"
#include "IEventBus.h"

// A completed event record of the type with the fields set, made by the record's factory under the
// owner: the status of the first step that failed, else success with *event set.
STATUS MakePopulatedEvent(ComponentContext *owner, IEventBus *bus, uint32_t eventId, const FieldPair *fields,
                          IEvent **event);
