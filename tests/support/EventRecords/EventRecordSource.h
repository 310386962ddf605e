// The configuration source of the event-record tests: one field of every kind of FieldType and
// event types that list them in the ways the record treats differently. A stand-in bus made over
// it (StandInBus.h) answers the record's manifest questions as the agent's bus would.
#pragma once

#include <cstdint>

#include "ConfigSource.h"

// Field ids of the test configuration: one of every kind of FieldType.
enum TestFieldId : uint32_t {
    F_TIME = 1,       // 0x0001, 8 bytes (also the hook header's time stamp)
    F_UPID = 2,       // 0x0002, 8 bytes
    F_UTID = 3,       // 0x0002, 8 bytes
    F_U32 = 10,       // 0x0003, 4 bytes
    F_U16 = 11,       // 0x000B, 2 bytes
    F_U8 = 12,        // 0x000C, 1 byte
    F_STRING = 15,    // 0xA006, a counted string
    F_BUFFER = 20,    // 0xD01F, a buffer
    F_BUFFER_16 = 21, // 0x8029, buffer-like
    F_TAGS = 30,      // 0x8817, a tag collection
    F_OTHER_SET = 31, // 0x0801, a collection that cannot be stored
    F_SIZELESS = 32,  // 0x0006, a type without a size
    F_UNTYPED = 33,   // type 0
    F_UNKNOWN = 90,   // beyond the manifest's field table
};

// Event ids of the test configuration.
enum TestEventId : uint32_t {
    E_EVERY_KIND = 0x30000001, // every storable field; F_TAGS and F_BUFFER_16 optional
    E_HOOK = 0x30000002,       // F_TIME, F_UPID, F_UTID, then F_U32 optional
    E_THREE = 0x30000003,      // F_U32, F_U16, F_U8, all mandatory
    E_EMPTY = 0x30000004,      // no fields
    E_OPTIONAL = 0x30000005,   // F_U32 optional
    E_ODD = 0x30000006,        // F_OTHER_SET, F_SIZELESS, F_UNTYPED, all optional
    E_UNLISTED = 0x30000099,   // not in the manifest
};

// A configuration with the fields and event types above.
Json EventRecordTestSource();
