// An open item holds its collection's handle lock shared until the query ends, so the records it
// reads and the record it keeps do not change under it.
#include "SMCollectionLocks.h"
#include "SMQueryRun.h"
#include "SMRecordLookup.h"
#include "Trace.h"

void QueryRun::GuardItem(size_t item)
{
    LockCollectionHandleShared(m_Items[item].Handle);
}

void QueryRun::UnguardItem(size_t item)
{
    UnlockCollectionHandle(m_Items[item].Handle);
}

STATUS QueryRun::ReadItem(size_t item, std::span<const GUID> columns, IResultSet *result)
{
    const StackItem &slot = m_Items[item];
    return PopulateResultSet(slot.Collection, m_Chain[item].Collection.Get(), columns, slot.Key,
                             slot.KeyLength, result);
}

// The item's own record is looked up by its key and kept until the query ends; a query whose item
// finds none ends with that status.
STATUS QueryRun::PassUnchainedItem(size_t item)
{
    STATUS status = OpenItem(item);
    if (QV_FAILED(status)) {
        return status;
    }
    StackItem &slot = m_Items[item];
    status = FindRecordByKey(slot.Collection, slot.Key, slot.KeyLength, &slot.Record);
    if (QV_FAILED(status)) {
        const GUID collection = m_Chain[item].Collection.Get();
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "GetRecordByIndex failed for collection id %!GUID!:%!STATUS!", &collection, status);
    }
    return status;
}
