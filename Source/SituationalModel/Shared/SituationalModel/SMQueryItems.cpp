// The storage guards records by partitions: a read holds the partition of its key shared for just
// that read, so an open item holds no lock of its own.
#include "SMQueryRun.h"
#include "Trace.h"

void QueryRun::GuardItem(size_t) {}

void QueryRun::UnguardItem(size_t) {}

STATUS QueryRun::ReadItem(size_t item, std::span<const GUID> columns, IResultSet *result)
{
    const StackItem &slot = m_Items[item];
    const RecordDescriptorEntry key{const_cast<void *>(slot.Key), slot.KeyLength, 0, STATUS_SUCCESS};
    RecordLocation location;
    slot.Collection->LockPartitionShared(&key, &location);
    const GUID collection = m_Chain[item].Collection.Get();
    STATUS status = PopulateResultSet(slot.Collection, collection, columns, slot.Key, slot.KeyLength, result);
    slot.Collection->UnlockPartition(&location);
    return status;
}

STATUS QueryRun::PassUnchainedItem(size_t)
{
    QV_TRACE(TRACE_WARNING, FAC_SITUATIONAL_MODEL, "Query chaining with records not used");
    return STATUS_SUCCESS;
}
