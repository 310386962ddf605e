#include "RecordTarget.h"

#include "SMCollectionLocks.h"
#include "SMRecordLookup.h"
#include "Trace.h"

namespace {
// With the top-level collection's handle locked exclusively: the first key's record, and with a
// second key the record of that key in the sub-collection the second key names under it.
bool ApplyLocked(DispositionTarget &target, std::span<const RecordKey> keys, uint16_t type,
                 const SMRecordLayout &layout, std::span<const SMFieldDisposition> fields)
{
    STATUS status = FindRecordByKey(target.Collection, target.Key, target.KeyLength, &target.Record);
    if (QV_FAILED(status) && status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "FindRecordByIndex failed: %!STATUS!", status);
        return false;
    }
    if (keys.size() == 1) {
        ApplyAndReleaseRecord(target, type, layout, fields);
        return true;
    }
    if (target.Record == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "A top-level collection record is required");
        return false;
    }
    const RecordKey &inner = keys[1];
    ICollection *sub = nullptr;
    status = target.Record->OpenCollection(&inner.Collection, &sub);
    // The sub-collection keeps the record's place in the store while it is open.
    target.Record->Release();
    target.Record = nullptr;
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "OpenCollection failed: %!STATUS!", status);
        return false;
    }
    DispositionTarget subTarget = target;
    subTarget.Collection = sub;
    subTarget.CollectionGuid = inner.Collection;
    subTarget.Key = inner.Data;
    subTarget.KeyLength = inner.Length;
    status = FindRecordByKey(sub, inner.Data, inner.Length, &subTarget.Record);
    const bool found = QV_SUCCESS(status) || status == STATUS_NOT_FOUND;
    if (!found) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "FindRecordsByIndex failed: %!STATUS!", status);
    } else {
        ApplyAndReleaseRecord(subTarget, type, layout, fields);
    }
    sub->Release();
    return found;
}
} // namespace

bool ApplyAtRecord(uint32_t handle, DispositionTarget &target, std::span<const RecordKey> keys, uint16_t type,
                   const SMRecordLayout &layout, std::span<const SMFieldDisposition> fields)
{
    LockCollectionHandleExclusive(handle);
    const bool done = ApplyLocked(target, keys, type, layout, fields);
    UnlockCollectionHandle(handle);
    return done;
}
