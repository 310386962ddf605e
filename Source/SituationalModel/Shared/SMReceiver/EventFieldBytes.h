// The bytes of an event field as the model keys records and stores attributes with them: a
// buffer's or a counted string's data and length, a tag collection's pointer, a scalar's bytes.
#pragma once

#include <cstdint>

#include "IEvent.h"
#include "IEventBus.h"

struct EventFieldBytes {
    const void *Data = nullptr;
    uint32_t Length = 0;
    uint16_t FieldType = 0;
};

// Reads a field the event carries (STATUS_NOT_FOUND, not logged, when it does not): its FieldType
// ("Unsupported field id %d" on failure) and size from the bus (0: "Unsupported variable-length
// type for primary key field id %d", 0xE0000010), then the bytes: a buffer or the 16-byte type
// gives its u32 length and data, a string its u16 length and characters, a collection the 8 bytes
// of its pointer, any other type the value with the type's size.
STATUS ReadEventFieldBytes(IEventBus *bus, IEvent *event, uint16_t fieldId, EventFieldBytes *bytes);
