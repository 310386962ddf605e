// The keys of a record disposition: the value references its key pointer leads to, in a row. The
// first names a top-level collection and its record; a second names a sub-collection of that
// record and the record in it. The last key's collection is the one the disposition changes.
#pragma once

#include <cstdint>
#include <span>

#include "SMConfigFormat.h"

inline constexpr uint16_t SM_MAXIMUM_RECORD_KEYS = 2;

// How many keys the disposition has, from its first u16; 0 for a form the model refuses (no key,
// or a count it does not know), whose keys are then never read.
uint16_t RecordKeyCount(const SMRecordDisposition &disposition);

inline std::span<const SMValueReference> RecordKeys(const SMRecordDisposition &disposition)
{
    return disposition.Key.Span(RecordKeyCount(disposition));
}
