/*
 * Binds the generic hash table to tuples: hashing reads the key copy at a fixed offset from an
 * entry's link, and ordering translates the tuple comparison into continue, stop or found.
 */
#include "TupleTable.h"

#include "CorrelationContext.h"
#include "Trace.h"

HashMatchResult TupleInsertPoint::Order(LIST_ENTRY *entry, const void *key)
{
    const auto *stored =
        reinterpret_cast<const QvTuple *>(reinterpret_cast<const uint8_t *>(entry) + m_KeyOffset);
    switch (QvTupleCompareTuples(stored, static_cast<const QvTuple *>(key))) {
    case QvLess:
        return HashMatchContinue;
    case QvGreater:
        return HashMatchStop;
    default:
        return HashMatchFound;
    }
}

STATUS TupleTable::InitializeTable(uint32_t keyOffset, const char *kind)
{
    // Set before Initialize is handed the key operations, because HashEntry finds an entry's key
    // through this offset.
    m_Keys.KeyOffset = keyOffset;
    STATUS status = Initialize(&m_Keys, INITIAL_BUCKETS, true, false);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "%s's Initialize failed:%!STATUS!", kind, status);
        return status;
    }
    SetGrowthThreshold(GROWTH_THRESHOLD);
    m_Initialized = true;
    return STATUS_SUCCESS;
}

uint64_t TupleKeys::HashEntry(LIST_ENTRY *entry)
{
    return QvTupleHash(KeyOf(entry));
}

uint64_t TupleKeys::HashKey(const void *key)
{
    return QvTupleHash(static_cast<const QvTuple *>(key));
}
