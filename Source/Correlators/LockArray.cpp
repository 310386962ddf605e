#include "LockArray.h"

#include "Trace.h"
#include "TupleTable.h"

namespace {
// Few entries (a lookup chain, a handful of wildcard keys): insertion sort, stable.
void SortEntries(LockArray *array)
{
    for (uint32_t i = 1; i < array->Count; i++) {
        LockArrayEntry entry = array->Entries[i];
        uint32_t j = i;
        for (; j > 0 && array->Entries[j - 1].Key > entry.Key; j--) {
            array->Entries[j] = array->Entries[j - 1];
        }
        array->Entries[j] = entry;
    }
}
} // namespace

STATUS AllocateLockArray(CorrelationContext *context, uint32_t count, LockArray **array)
{
    auto *made = static_cast<LockArray *>(
        LocalHeapAllocate(&context->Heap, sizeof(LockArray) + sizeof(LockArrayEntry) * size_t(count)));
    if (made == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    made->Count = count;
    made->ExclusiveKey = LOCK_KEY_UNSET;
    made->KeyTuple = nullptr;
    for (uint32_t i = 0; i < count; i++) {
        made->Entries[i] = LockArrayEntry{LOCK_KEY_UNSET, nullptr};
    }
    *array = made;
    return STATUS_SUCCESS;
}

void FreeLockArray(CorrelationContext *context, LockArray *array)
{
    for (uint32_t i = 0; i < array->Count; i++) {
        if (array->Entries[i].Tuple != nullptr && array->Entries[i].Tuple != array->KeyTuple) {
            LocalHeapFree(&context->Heap, array->Entries[i].Tuple);
        }
    }
    LocalHeapFree(&context->Heap, array);
}

void LockArrayTablesAndBuckets(LockArray *array, TupleTable *tables, bool allExclusive, uint32_t *keyHash)
{
    SortEntries(array);
    for (uint32_t i = 0; i < array->Count; i++) {
        tables[LockKeyTable(array->Entries[i].Key)].LockTable();
    }
    for (uint32_t i = 0; i < array->Count; i++) {
        LockArrayEntry &entry = array->Entries[i];
        uint16_t table = LockKeyTable(entry.Key);
        uint32_t hash = uint32_t(tables[table].HashKey(entry.Tuple));
        uint32_t bucket = 0;
        tables[table].HashToBucketIndex(hash, &bucket);
        entry.Key = LockKey(table, bucket);
        if (entry.Tuple == array->KeyTuple) {
            array->ExclusiveKey = entry.Key;
            if (keyHash != nullptr) {
                *keyHash = hash;
            }
        }
    }
    SortEntries(array);
    for (uint32_t i = 0; i < array->Count; i++) {
        uint64_t key = array->Entries[i].Key;
        if (i > 0 && array->Entries[i - 1].Key == key) {
            continue;
        }
        TupleTable &table = tables[LockKeyTable(key)];
        if (allExclusive || key == array->ExclusiveKey) {
            table.LockBucketExclusive(LockKeyBucket(key));
        } else {
            table.LockBucketShared(LockKeyBucket(key));
        }
    }
}

void UnlockArray(LockArray *array, TupleTable *tables)
{
    for (uint32_t i = array->Count; i-- > 0;) {
        uint64_t key = array->Entries[i].Key;
        if (i > 0 && array->Entries[i - 1].Key == key) {
            continue;
        }
        tables[LockKeyTable(key)].UnlockBucket(LockKeyBucket(key));
    }
    for (uint32_t i = array->Count; i-- > 0;) {
        tables[LockKeyTable(array->Entries[i].Key)].UnlockTable();
    }
}

void ReleaseLockState(CorrelationContext *context, TableLockState *state)
{
    if (state->Array == nullptr) {
        return;
    }
    if (state->Locked) {
        UnlockArray(state->Array, state->Tables);
        state->Locked = false;
    }
    FreeLockArray(context, state->Array);
    state->Array = nullptr;
}
