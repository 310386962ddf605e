// Lock arrays: before an operation touches buckets it gathers every (table, bucket) it needs,
// sorts them and locks them in ascending order, each distinct bucket once, so threads working on
// related keys cannot deadlock. Tables are locked shared, in ascending table order, before any of
// their buckets. The array lives on the call's heap.
#pragma once

#include <cstdint>

#include "CorrelationContext.h"

struct LockArrayEntry {
    uint64_t Key; // (table << 32) | bucket
    QvTuple *Tuple;
};

struct LockArray {
    uint32_t Count;
    uint64_t ExclusiveKey; // the bucket locked exclusively (instance tables only)
    const QvTuple *KeyTuple;
    LockArrayEntry Entries[];
};

inline constexpr uint64_t LOCK_KEY_UNSET = ~uint64_t(0);
inline constexpr uint32_t LOCK_BUCKET_UNSET = 0xFFFFFFFF;

constexpr uint64_t LockKey(uint16_t table, uint32_t bucket)
{
    return uint64_t(table) << 32 | bucket;
}
constexpr uint16_t LockKeyTable(uint64_t key)
{
    return uint16_t(key >> 32);
}
constexpr uint32_t LockKeyBucket(uint64_t key)
{
    return uint32_t(key);
}

// count entries with unset keys and no tuples; "Allocation failed:%!STATUS!" when the heap has none.
STATUS AllocateLockArray(CorrelationContext *context, uint32_t count, LockArray **array);
// Frees the array and every entry's tuple except the one the operation's key is.
void FreeLockArray(CorrelationContext *context, LockArray *array);

// Sorts the entries (whose keys name their tables, bucket half unset) and locks every entry's
// table shared in that order, then each entry's bucket: sorted again, every distinct bucket once,
// exclusively when allExclusive or when it is the ExclusiveKey (the bucket of the operation's own
// key), shared otherwise. keyHash, when given, receives the hash of the operation's key tuple.
void LockArrayTablesAndBuckets(LockArray *array, TupleTable *tables, bool allExclusive,
                               uint32_t *keyHash = nullptr);
// Buckets in descending order, each once, then the tables in reverse entry order.
void UnlockArray(LockArray *array, TupleTable *tables);

// Unlocks (when locked) and frees the lock state's array.
void ReleaseLockState(CorrelationContext *context, TableLockState *state);
