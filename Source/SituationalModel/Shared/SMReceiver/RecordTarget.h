// The record a record disposition changes: found by its keys and guarded from the look-up to the
// write, so dispositions on one record never interleave.
#pragma once

#include <cstdint>
#include <span>

#include "RecordDisposition.h"

// The bytes of one key of a record disposition and the collection it names.
struct RecordKey {
    GUID Collection;
    const void *Data;
    uint32_t Length;
};

// target holds the first key's top-level collection (handle given) and that key; the disposition
// is applied to the record the keys find, or to none. False when processing of the event ends here
// (logged); a failing disposition itself is logged and does not end it.
bool ApplyAtRecord(uint32_t handle, DispositionTarget &target, std::span<const RecordKey> keys, uint16_t type,
                   const SMRecordLayout &layout, std::span<const SMFieldDisposition> fields);
