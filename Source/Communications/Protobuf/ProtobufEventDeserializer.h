// Protobuf messages from the cloud to events. The bus's manifest says which field each protobuf
// field number is and how it must travel; a message with a number the event type does not list,
// a wire type other than the field's, or a value that runs past the message is refused whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "IEvent.h"
#include "IEventBus.h"
#include "Status.h"

// A completed PopulateEvent of the event type, made under the bus's owner context, with one new
// reference in *event. On failure no event is made and *event is null.
STATUS EventDeserialize(IEventBus *bus, uint32_t eventId, const uint8_t *bytes, size_t length,
                        IEvent **event);
