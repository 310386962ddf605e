#include "SMRecordKeys.h"

// The first u16 of a record disposition is its key count, 1 or 2.
uint16_t RecordKeyCount(const SMRecordDisposition &disposition)
{
    const uint16_t count = disposition.Kind;
    return count >= 1 && count <= SM_MAXIMUM_RECORD_KEYS && disposition.Key.Get() != nullptr ? count : 0;
}
