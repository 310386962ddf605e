/*
 * Looks up the record for the target's key and applies the disposition under the exclusive
 * partition lock, which is given back on both ways out.
 */
#include "RecordTarget.h"

#include "SMRecordLookup.h"
#include "Trace.h"

// One key: the record is guarded by its partition's lock, held exclusively.
bool ApplyAtRecord(uint32_t, DispositionTarget &target, std::span<const RecordKey>, uint16_t type,
                   const SMRecordLayout &layout, std::span<const SMFieldDisposition> fields)
{
    const RecordDescriptorEntry index{const_cast<void *>(target.Key), target.KeyLength, 0, STATUS_SUCCESS};
    RecordLocation location;
    target.Collection->LockPartitionExclusive(&index, &location);
    STATUS status = FindRecordByKey(target.Collection, target.Key, target.KeyLength, &target.Record);
    // A missing record is no error here: the disposition runs without one and decides by its type
    // whether to create it.
    if (QV_FAILED(status) && status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "FindRecordByIndex failed: %!STATUS!", status);
        target.Collection->UnlockPartition(&location);
        return false;
    }
    ApplyAndReleaseRecord(target, type, layout, fields);
    target.Collection->UnlockPartition(&location);
    return true;
}
