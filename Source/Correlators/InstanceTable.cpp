#include "InstanceTable.h"

#include "Container.h"
#include "CorrelatorLimits.h"
#include "LockArray.h"
#include "Timer.h"
#include "Trace.h"
#include "Transition.h"
#include "TupleBuilders.h"
#include "WildCardTable.h"

namespace {
constexpr uint32_t MOST_CHAIN_LINKS = 65534;

const IndexSpecification &IndexAt(const ContainerSpecification &specification, uint16_t index)
{
    return specification.IndexSpecifications.Get()[index];
}

// The key of the next link of the chain from the current index specification's key.
STATUS DeriveNextKey(CorrelationContext *context, uint16_t current, const QvTuple *previous, uint16_t *next,
                     QvTuple **derived)
{
    const ContainerSpecification &specification = *context->Specification;
    const LookupSpecification &lookup = IndexAt(specification, current).Lookup;
    *next = lookup.NextIndexSpecification;
    STATUS status =
        PopulateTupleByDimensions(context, previous, IndexAt(specification, *next).InstanceLookupIndex,
                                  lookup.DimensionCount, lookup.Dimensions.Get(), derived);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "PopulateTupleByLookupSpecification failed: %08x",
                 unsigned(status));
    }
    return status;
}

// The key's bucket in its table (by the key's hash), searched with the given insertion point.
bool FindInstance(TupleTable &table, const QvTuple *key, uint32_t hash, TupleInsertPoint *insertPoint,
                  Correlator **instance)
{
    uint32_t bucket = 0;
    table.HashToBucketIndex(hash, &bucket);
    LIST_ENTRY *found = nullptr;
    if (QV_FAILED(table.FindInBucket(bucket, key, insertPoint, &found))) {
        return false;
    }
    *instance = CorrelatorFromLink(found);
    return true;
}

TupleTable &TableOf(CorrelationContext *context, Correlator *instance)
{
    return context->CurrentContainer->InstanceTables[instance->Key()->TableIndex];
}
} // namespace

STATUS GetLockArrayCount(const ContainerSpecification &specification, uint16_t index, uint32_t *count)
{
    uint32_t links = 0;
    for (uint16_t next = IndexAt(specification, index).Lookup.NextIndexSpecification; next != QV_NIL;
         next = IndexAt(specification, next).Lookup.NextIndexSpecification) {
        if (++links > MOST_CHAIN_LINKS) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Lock array count overflow: %08x",
                     unsigned(STATUS_INTEGER_OVERFLOW));
            return STATUS_INTEGER_OVERFLOW;
        }
    }
    *count = links + 1;
    return STATUS_SUCCESS;
}

STATUS LockInstanceState(CorrelationContext *context, const QvTuple *key)
{
    uint32_t count = 0;
    STATUS status = GetLockArrayCount(*context->Specification, context->IndexNumber, &count);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "GetLockArrayCount failed: %08x", unsigned(status));
        return status;
    }
    TableLockState *state = &context->InstanceLocks;
    status = AllocateLockArray(context, count, &state->Array);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "AllocateLockArray failed: %08x", unsigned(status));
        return status;
    }
    state->Tables = context->CurrentContainer->InstanceTables;
    LockArray *array = state->Array;
    array->KeyTuple = key;
    array->Entries[0] =
        LockArrayEntry{LockKey(key->TableIndex, LOCK_BUCKET_UNSET), const_cast<QvTuple *>(key)};
    uint16_t current = context->IndexNumber;
    for (uint32_t i = 1; i < count; i++) {
        uint16_t next = QV_NIL;
        status =
            DeriveNextKey(context, current, array->Entries[i - 1].Tuple, &next, &array->Entries[i].Tuple);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "PopulateLockArray for tables failed: %!STATUS!", status);
            ReleaseLockState(context, state);
            return status;
        }
        array->Entries[i].Key = LockKey(array->Entries[i].Tuple->TableIndex, LOCK_BUCKET_UNSET);
        current = next;
    }
    LockArrayTablesAndBuckets(array, state->Tables, false, &state->Hash);
    state->Locked = true;
    return STATUS_SUCCESS;
}

STATUS LookupCorrelatorByIndex(CorrelationContext *context, const QvTuple *key, Correlator **instance)
{
    TableLockState *state = &context->InstanceLocks;
    TupleTable &table = context->CurrentContainer->InstanceTables[key->TableIndex];
    // Locking the key's bucket hashed the key already.
    if (!state->Locked || state->Array->KeyTuple != key) {
        state->Hash = uint32_t(table.HashKey(key));
    }
    state->TableIndex = key->TableIndex;
    state->InsertPoint = TupleInsertPoint(CORRELATOR_KEY_OFFSET);
    return FindInstance(table, key, state->Hash, &state->InsertPoint, instance) ? STATUS_SUCCESS
                                                                                : STATUS_NOT_FOUND;
}

STATUS LookupCorrelatorByConfig(CorrelationContext *context, const QvTuple *key, Correlator **instance)
{
    uint16_t current = context->IndexNumber;
    const QvTuple *previous = key;
    QvTuple *derived = nullptr;
    STATUS status = STATUS_NOT_FOUND;
    while (status == STATUS_NOT_FOUND &&
           IndexAt(*context->Specification, current).Lookup.NextIndexSpecification != QV_NIL) {
        uint16_t next = QV_NIL;
        QvTuple *nextKey = nullptr;
        STATUS derivation = DeriveNextKey(context, current, previous, &next, &nextKey);
        if (derivation != STATUS_SUCCESS) {
            status = derivation;
            break;
        }
        if (derived != nullptr) {
            FreeHeapTuple(context, derived);
        }
        derived = nextKey;
        previous = nextKey;
        current = next;
        // A related instance is only read: the remembered insertion point stays the event key's.
        TupleInsertPoint insertPoint(CORRELATOR_KEY_OFFSET);
        TupleTable &table = context->CurrentContainer->InstanceTables[nextKey->TableIndex];
        if (FindInstance(table, nextKey, uint32_t(table.HashKey(nextKey)), &insertPoint, instance)) {
            status = STATUS_SUCCESS;
        }
    }
    if (derived != nullptr) {
        FreeHeapTuple(context, derived);
    }
    return status;
}

STATUS CreateAndEnlistCorrelator(CorrelationContext *context, const QvTuple *key, Correlator **instance)
{
    Container *container = context->CurrentContainer;
    if (!ReserveInstance(context->Limits, &container->LiveInstances, container->Id)) {
        context->AtCap = true;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const IndexSpecification &index = context->Index();
    Correlator *made = nullptr;
    STATUS status = CreateCorrelatorInstance(index.DataCount, index.AccumulatorCount, key, &made);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "CreateCorrelatorInstance failed: %08x", unsigned(status));
        ReleaseInstance(context->Limits, &container->LiveInstances);
        return status;
    }
    TableLockState *state = &context->InstanceLocks;
    TupleTable &table = container->InstanceTables[state->TableIndex];
    uint32_t bucket = 0;
    table.HashToBucketIndex(state->Hash, &bucket);
    table.InsertInBucket(bucket, &state->InsertPoint, &made->Link);
    *instance = made;
    return STATUS_SUCCESS;
}

void RemoveEndedInstance(CorrelationContext *context, Correlator *instance)
{
    TupleTable &table = TableOf(context, instance);
    uint32_t bucket = 0;
    table.GetBucketIndex(instance->Key(), &bucket);
    instance->Flags |= CORRELATOR_REMOVED;
    table.RemoveFromBucket(bucket, &instance->Link);
    if ((instance->Flags & CORRELATOR_NEW) == 0) {
        InsertTailList(&context->FreeQueue, &instance->Link);
    }
}

STATUS ProcessCorrelator(CorrelationContext *context, Correlator *instance)
{
    TupleTable &table = TableOf(context, instance);
    table.LockTable();
    uint32_t bucket = 0;
    table.GetBucketIndex(instance->Key(), &bucket);
    table.LockBucketExclusive(bucket);
    STATUS status = STATUS_SUCCESS;
    // An instance another thread ended is that thread's to remove and free.
    if (instance->State != 0 && (instance->Flags & CORRELATOR_REMOVED) == 0) {
        status = Transition::Activate(context, instance);
        if (QV_FAILED(status)) {
            instance->State = 0;
            if (!context->AtCap) {
                QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Transition::Activate failed:%!STATUS!", status);
            }
        }
        if (instance->State == 0) {
            RemoveEndedInstance(context, instance);
        }
    }
    table.UnlockBucket(bucket);
    table.UnlockTable();
    return status;
}

STATUS ValidateCorrelatorState(CorrelationContext *context, Correlator *instance)
{
    TupleTable &table = TableOf(context, instance);
    table.LockTable();
    uint32_t bucket = 0;
    table.GetBucketIndex(instance->Key(), &bucket);
    table.LockBucketExclusive(bucket);
    instance->Flags &= uint8_t(~CORRELATOR_NEW);
    STATUS status = STATUS_SUCCESS;
    if (instance->State == 0) {
        InsertTailList(&context->FreeQueue, &instance->Link);
        status = STATUS_CORRELATOR_NO_INSTANCE;
    }
    table.UnlockBucket(bucket);
    table.UnlockTable();
    return status;
}

void FreeInstance(Container *container, Timer *timer, CorrelatorLimits *limits, Correlator *instance)
{
    RemoveWildCardReferences(container->WildCardTables, instance);
    if ((instance->Flags & CORRELATOR_TIMERS) != 0 && timer != nullptr) {
        timer->DeleteAll(instance);
    }
    FreeCorrelatorMemory(instance);
    ReleaseInstance(limits, &container->LiveInstances);
}

void FreeQueuedInstances(CorrelationContext *context)
{
    while (!IsListEmpty(&context->FreeQueue)) {
        Correlator *instance = CorrelatorFromLink(RemoveHeadList(&context->FreeQueue));
        FreeInstance(context->CurrentContainer, context->ExpiryTimer, context->Limits, instance);
    }
}

void DestroyInstanceTable(TupleTable *table, Container *container, Timer *timer, CorrelatorLimits *limits)
{
    if (table->IsInitialized()) {
        LIST_ENTRY removed;
        InitializeListHead(&removed);
        table->LockTable();
        for (uint32_t bucket = 0; bucket < table->GetBucketCount(); bucket++) {
            table->LockBucketExclusive(bucket);
            LIST_ENTRY *head = nullptr;
            table->GetBucketHead(bucket, &head);
            while (!IsListEmpty(head)) {
                LIST_ENTRY *link = head->Flink;
                table->RemoveFromBucket(bucket, link);
                CorrelatorFromLink(link)->Flags |= CORRELATOR_REMOVED;
                InsertTailList(&removed, link);
            }
            table->UnlockBucket(bucket);
        }
        table->UnlockTable();
        while (!IsListEmpty(&removed)) {
            FreeInstance(container, timer, limits, CorrelatorFromLink(RemoveHeadList(&removed)));
        }
    }
    table->~TupleTable();
}
