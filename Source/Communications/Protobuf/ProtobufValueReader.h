// Reading one field's value of an incoming message into the event being built, by the field's type
// and the wire type, and the messages that name a field number the event type cannot place.
#pragma once

#include <cstdint>

#include "IEvent.h"
#include "Status.h"

// Reads the value at bytes (the tag already read) and sets it as fieldId's value; *bytesRead says
// how many bytes it took.
STATUS PbReadFieldValue(IPopulateEvent *populate, uint32_t fieldId, uint16_t fieldType, uint32_t wireType,
                        const uint8_t *bytes, uint32_t length, uint32_t *bytesRead);

void PbTraceFieldNotFound(uint32_t eventId, uint64_t fieldNumber);
