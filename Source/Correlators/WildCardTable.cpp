/*
 * Keeps instances findable by part of their key. Enlisting derives one partial key per wildcard
 * lookup, locks all their buckets exclusively, then finds or makes each entry and links a
 * reference into it, undoing the links and new entries under the same locks if a step fails.
 * Processing an index key looks up one entry under a shared bucket lock and runs every instance on
 * its list. Removal walks the instance's own reference list and locks one bucket at a time. An
 * entry is freed with its last reference, which is why references may only be linked or unlinked
 * while the bucket is held exclusively.
 */
#include "WildCardTable.h"

#include <cstring>

#include "Container.h"
#include "InstanceTable.h"
#include "LockArray.h"
#include "Trace.h"
#include "TupleBuilders.h"
#include "WildCard.h"

namespace {
WildCardReference *ReferenceFromInstanceLink(LIST_ENTRY *link)
{
    return reinterpret_cast<WildCardReference *>(reinterpret_cast<uint8_t *>(link) -
                                                 offsetof(WildCardReference, InstanceLink));
}

// WildCardLink is the first member, so the link's address is the reference's; moving it would
// break this cast.
WildCardReference *ReferenceFromWildCardLink(LIST_ENTRY *link)
{
    return reinterpret_cast<WildCardReference *>(link);
}

// Every partial key of the instance's wildcard lookups, bucket locked exclusively.
STATUS LockWildCardState(CorrelationContext *context, Correlator *instance)
{
    const IndexSpecification &index = context->Index();
    uint16_t count = index.WildCardLookupCount;
    const WildCardLookupSpecification *lookups = index.WildCardLookups.Get();
    TableLockState *state = &context->WildCardLocks;
    STATUS status = AllocateLockArray(context, count, &state->Array);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "AllocateLockArray failed: %08x", unsigned(status));
        return status;
    }
    state->Tables = context->CurrentContainer->WildCardTables;
    state->Array->KeyTuple = instance->Key();
    // Each lookup's tuple is built before LockArrayTablesAndBuckets runs, so a failure in this
    // loop happens with no bucket locked yet.
    for (uint16_t i = 0; i < count; i++) {
        LockArrayEntry &entry = state->Array->Entries[i];
        status =
            PopulateTupleByDimensions(context, instance->Key(), lookups[i].WildCardTableIndex,
                                      lookups[i].DimensionCount, lookups[i].Dimensions.Get(), &entry.Tuple);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "PopulateTupleByDimensions failed: %08x",
                     unsigned(status));
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "PopulateLockArray for tables failed: %08x",
                     unsigned(status));
            ReleaseLockState(context, state);
            return status;
        }
        entry.Key = LockKey(lookups[i].WildCardTableIndex, LOCK_BUCKET_UNSET);
    }
    LockArrayTablesAndBuckets(state->Array, state->Tables, true);
    state->Locked = true;
    return STATUS_SUCCESS;
}

// The entry of the partial key, made when absent; its bucket is locked exclusively.
STATUS CreateOrRetrieveWildCardByTuple(TupleTable *table, const QvTuple *key, uint32_t hash, WildCard **entry)
{
    uint32_t bucket = 0;
    table->HashToBucketIndex(hash, &bucket);
    TupleInsertPoint insertPoint(WILDCARD_KEY_OFFSET);
    LIST_ENTRY *found = nullptr;
    // A failed search leaves in insertPoint the place that keeps the bucket sorted; it stays valid
    // for InsertInBucket because the exclusive lock is held across both calls.
    if (QV_SUCCESS(table->FindInBucket(bucket, key, &insertPoint, &found))) {
        *entry = WildCardFromLink(found);
        return STATUS_SUCCESS;
    }
    WildCard *made = nullptr;
    STATUS status = CreateWildCardInstance(key, &made);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "CreateWildCardInstance failed:%!STATUS!", status);
        return status;
    }
    table->InsertInBucket(bucket, &insertPoint, &made->Link);
    *entry = made;
    return STATUS_SUCCESS;
}

// Unlinks the reference from its entry, and removes and frees the entry when that was its last
// reference; the entry's bucket is locked exclusively.
void UnlinkReference(TupleTable *tables, WildCardReference *reference)
{
    WildCard *entry = reference->Entry;
    // Entry is null when finding or making the entry failed; WildCardLink then still points to
    // itself and its removal changes nothing.
    RemoveEntryList(&reference->WildCardLink);
    if (entry != nullptr && IsListEmpty(&entry->References)) {
        TupleTable &table = tables[reference->Table];
        uint32_t bucket = 0;
        // The saved hash gives the bucket without hashing the key again, and the entry leaves the
        // bucket before its memory is freed.
        table.HashToBucketIndex(reference->Hash, &bucket);
        table.RemoveFromBucket(bucket, &entry->Link);
        FreeWildCard(entry);
    }
}

// One reference per wildcard lookup, on the local list in lookup order.
STATUS MakeReferences(CorrelationContext *context, Correlator *instance, LIST_ENTRY *made)
{
    const IndexSpecification &index = context->Index();
    const WildCardLookupSpecification *lookups = index.WildCardLookups.Get();
    TupleTable *tables = context->CurrentContainer->WildCardTables;
    for (uint16_t i = 0; i < index.WildCardLookupCount; i++) {
        QvTuple *partial = nullptr;
        STATUS status =
            PopulateTupleByDimensions(context, instance->Key(), lookups[i].WildCardTableIndex,
                                      lookups[i].DimensionCount, lookups[i].Dimensions.Get(), &partial);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "PopulateTupleByDimensions failed: %08x",
                     unsigned(status));
            return status;
        }
        uint32_t hash = QvTupleHash(partial);
        WildCardReference *reference = nullptr;
        status = CreateWildCardReference(instance, lookups[i].WildCardTableIndex, hash, &reference);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "CreateWildCardReference failed: %08x", unsigned(status));
            FreeHeapTuple(context, partial);
            return status;
        }
        // On the local list before the entry is looked up, so that EnlistCorrelator's rollback
        // also finds a reference whose lookup failed.
        InsertTailList(made, &reference->InstanceLink);
        status = CreateOrRetrieveWildCardByTuple(&tables[lookups[i].WildCardTableIndex], partial, hash,
                                                 &reference->Entry);
        FreeHeapTuple(context, partial);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "CreateOrRetrieveWildCardByTuple failed: %08x",
                     unsigned(status));
            return status;
        }
        // Nothing can fail between obtaining the entry and this insertion, so a newly made entry
        // does not remain without a reference.
        InsertHeadList(&reference->Entry->References, &reference->WildCardLink);
    }
    return STATUS_SUCCESS;
}
} // namespace

STATUS EnlistCorrelator(CorrelationContext *context, Correlator *instance)
{
    if (context->Index().WildCardLookupCount == 0) {
        return STATUS_SUCCESS;
    }
    STATUS status = LockWildCardState(context, instance);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "LockState failed:%!STATUS!", status);
        return status;
    }
    LIST_ENTRY made;
    InitializeListHead(&made);
    // Runs only with every needed bucket locked, since it takes no locks itself.
    status = MakeReferences(context, instance, &made);
    if (QV_FAILED(status)) {
        // Roll back under the same locks: no reference and no empty entry stays behind.
        while (!IsListEmpty(&made)) {
            WildCardReference *reference = ReferenceFromInstanceLink(RemoveHeadList(&made));
            UnlinkReference(context->CurrentContainer->WildCardTables, reference);
            FreeWildCardReference(reference);
        }
    }
    // The remaining work touches only the instance's own list, not the buckets; after a rollback
    // the local list is empty and the loop below does nothing.
    ReleaseLockState(context, &context->WildCardLocks);
    // In lookup order, ahead of any the instance has.
    while (!IsListEmpty(&made)) {
        // Taking from the tail and inserting at the head keeps the order: made A, B, C with X
        // already on the instance gives C X, then B C X, then A B C X.
        LIST_ENTRY *last = made.Blink;
        RemoveEntryList(last);
        InsertHeadList(&instance->WildCardReferences, last);
    }
    return status;
}

STATUS ProcessIndex(CorrelationContext *context, const QvTuple *key)
{
    uint16_t tableIndex = context->Index().WildCardIndex;
    if (tableIndex == QV_NIL) {
        return STATUS_SUCCESS;
    }
    // TableIndex takes part in tuple comparison and stored keys carry the wildcard table's number,
    // so the lookup needs that number too; a copy leaves the caller's key unchanged.
    auto *copy = static_cast<QvTuple *>(LocalHeapAllocate(&context->Heap, key->TotalLength));
    if (copy == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Tuple allocation failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(copy, key, key->TotalLength);
    copy->TableIndex = tableIndex;
    TupleTable &table = context->CurrentContainer->WildCardTables[tableIndex];
    table.LockTable();
    uint32_t bucket = 0;
    table.GetBucketIndex(copy, &bucket);
    table.LockBucketShared(bucket);
    TupleInsertPoint insertPoint(WILDCARD_KEY_OFFSET);
    LIST_ENTRY *found = nullptr;
    // No matching entry is a normal outcome and returns success.
    STATUS status = STATUS_SUCCESS;
    if (QV_SUCCESS(table.FindInBucket(bucket, copy, &insertPoint, &found))) {
        WildCard *entry = WildCardFromLink(found);
        // The shared lock is held through every ProcessCorrelator call, and link->Flink is read
        // after each one returns, so the processing must leave this reference linked.
        for (LIST_ENTRY *link = entry->References.Flink; link != &entry->References; link = link->Flink) {
            status = ProcessCorrelator(context, ReferenceFromWildCardLink(link)->Instance);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "ProcessCorrelator failed: %08x", unsigned(status));
            }
        }
    }
    table.UnlockBucket(bucket);
    table.UnlockTable();
    LocalHeapFree(&context->Heap, copy);
    return status;
}

void RemoveWildCardReferences(TupleTable *tables, Correlator *instance)
{
    while (!IsListEmpty(&instance->WildCardReferences)) {
        // Off the instance's list first, then off the entry's under that entry's bucket lock; the
        // reference is freed last because its Table and Hash pick the table and the bucket.
        WildCardReference *reference =
            ReferenceFromInstanceLink(RemoveHeadList(&instance->WildCardReferences));
        TupleTable &table = tables[reference->Table];
        table.LockTable();
        uint32_t bucket = 0;
        table.HashToBucketIndex(reference->Hash, &bucket);
        table.LockBucketExclusive(bucket);
        UnlinkReference(tables, reference);
        table.UnlockBucket(bucket);
        table.UnlockTable();
        FreeWildCardReference(reference);
    }
}
