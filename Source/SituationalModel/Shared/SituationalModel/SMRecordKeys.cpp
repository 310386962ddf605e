#include "SMRecordKeys.h"

// One key: the first u16 of a record disposition must be 1.
uint16_t RecordKeyCount(const SMRecordDisposition &disposition)
{
    return disposition.Kind == 1 && disposition.Key.Get() != nullptr ? 1 : 0;
}
