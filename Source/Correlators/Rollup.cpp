#include "Rollup.h"

#include <cstring>

#include "EventManifestTypes.h"
#include "HostServices.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "ITagSet.h"
#include "Trace.h"
#include "TupleBuilders.h"

namespace {
// What every step needs to set a field and to name the rollup in its lines.
struct RollupTarget {
    IPopulateEvent *Populate;
    uint32_t EventId;   // the rollup's
    uint32_t TriggerId; // the triggering event's, 0 on a timer expiry
};

// A field the type lacks or one already set is skipped; any other failure ends the rollup.
STATUS SetOutcome(const RollupTarget &target, uint16_t fieldId, STATUS status)
{
    if (status == STATUS_QV_SET_FIELD_FAILED || status == STATUS_NOT_FOUND || QV_SUCCESS(status)) {
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "SetFieldData for eventId: %x, fieldId:%u failed :%!STATUS!",
             target.TriggerId, unsigned(fieldId), status);
    return status;
}

// The tuple a dimension rollup reads: the key, or a data slot (null when empty or beyond the
// instance's slots).
const QvTuple *RollupSource(Correlator *instance, uint16_t source)
{
    if (source == 0) {
        return instance->Key();
    }
    return source - 1u < instance->DataCount ? instance->DataSlots[source - 1] : nullptr;
}

STATUS DimensionRollup(CorrelationContext *context, const RollupTarget &target,
                       const DimensionRollupSpecification &rollup, Correlator *instance)
{
    const QvTuple *tuple = RollupSource(instance, rollup.Source);
    if (tuple == nullptr) {
        return STATUS_SUCCESS;
    }
    uint32_t length = 0;
    STATUS status = QvTupleGetDimensionLength(tuple, rollup.Dimension, &length);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "QvTupleGetDimensionLength failed:%!STATUS!", status);
        return status;
    }
    uint64_t local = 0;
    void *buffer = &local;
    if (length > sizeof(local)) {
        buffer = LocalHeapAllocate(&context->Heap, length);
        if (buffer == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Allocation failed:%!STATUS!",
                     STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    status = QvTupleGetDimensionData(tuple, rollup.Dimension, length, buffer);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "QvTupleGetDimensionData failed:%!STATUS!", status);
    } else if (length != sizeof(local) || local != CORRELATOR_ABSENT_VALUE) {
        status = SetOutcome(target, rollup.FieldId,
                            target.Populate->SetFieldDataRaw(rollup.FieldId, buffer, length));
    }
    if (buffer != &local) {
        LocalHeapFree(&context->Heap, buffer);
    }
    return status;
}

STATUS ParameterRollup(CorrelationContext *context, const RollupTarget &target,
                       const ParameterRollupSpecification &rollup)
{
    const FIELD_DATA *data = context->Bus->GetFieldData(rollup.FieldId);
    if (data == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Could not get manifest field data from event bus");
        return STATUS_QV_UNSUPPORTED_LENGTH;
    }
    const RollupValue *values = rollup.Values.Get();
    STATUS status = STATUS_SUCCESS;
    if ((data->FieldType & FIELD_TYPE_COLLECTION) != 0) {
        ITagCollection *collection = nullptr;
        status = TranslateToCollection(context->Bus->GetOwner(), rollup.ValueCount, values, &collection);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_TAGS, "TranslateToCollection failed:%!STATUS!", status);
            return status;
        }
        status = target.Populate->SetFieldDataRaw(rollup.FieldId, &collection, sizeof(collection));
        collection->Release();
    } else if (rollup.ValueCount != 0) {
        status = target.Populate->SetFieldDataRaw(rollup.FieldId, values[0].Data.Get(), values[0].Length);
    }
    if (QV_FAILED(status) && status != STATUS_QV_SET_FIELD_FAILED && status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "SetFieldDataRaw failed:%!STATUS!", status);
    }
    return SetOutcome(target, rollup.FieldId, status);
}

// Steps 3 to 6: the fields, each kind in order; the first failure ends the rollup.
STATUS FillFields(CorrelationContext *context, const RollupTarget &target, const RollupSpecification &rollup,
                  Correlator *instance)
{
    STATUS status = STATUS_SUCCESS;
    const DimensionRollupSpecification *dimensions = rollup.DimensionRollups.Get();
    for (uint16_t i = 0; QV_SUCCESS(status) && i < rollup.DimensionRollupCount; i++) {
        status = DimensionRollup(context, target, dimensions[i], instance);
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS,
                 "ProcessDimensionRollupSpecification for event:%x failed :%!STATUS!", target.EventId,
                 status);
        return status;
    }
    // A timer expiry has no triggering event: its field rollups set nothing.
    const FieldRollupSpecification *fields = rollup.FieldRollups.Get();
    for (uint16_t i = 0; context->Event != nullptr && QV_SUCCESS(status) && i < rollup.FieldRollupCount;
         i++) {
        const void *value = context->Event->GetFieldPointer(fields[i].SourceFieldId);
        if (value != nullptr) {
            status = SetOutcome(target, fields[i].TargetFieldId,
                                target.Populate->SetFieldData(fields[i].TargetFieldId, value));
        }
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS,
                 "ProcessFieldRollupSpecification for event:%x failed :%!STATUS!", target.EventId, status);
        return status;
    }
    const CorrelatorRollupSpecification *accumulators = rollup.CorrelatorRollups.Get();
    for (uint16_t i = 0; QV_SUCCESS(status) && i < rollup.CorrelatorRollupCount; i++) {
        uint16_t index = accumulators[i].AccumulatorIndex;
        if (index >= instance->AccumulatorCount) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "AccumulatorIndex %d exceeds max %d", int(index),
                     int(instance->AccumulatorCount));
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        int64_t value = instance->Accumulators[index];
        status = SetOutcome(target, accumulators[i].FieldId,
                            target.Populate->SetFieldData(accumulators[i].FieldId, &value));
    }
    if (QV_SUCCESS(status) && rollup.StateFieldId != QV_NIL) {
        uint64_t state = instance->State;
        status = SetOutcome(target, rollup.StateFieldId,
                            target.Populate->SetFieldData(rollup.StateFieldId, &state));
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS,
                 "ProcessCorrelatorRollupSpecification for event:%x failed :%!STATUS!", target.EventId,
                 status);
        return status;
    }
    const ParameterRollupSpecification *parameters = rollup.ParameterRollups.Get();
    for (uint16_t i = 0; QV_SUCCESS(status) && i < rollup.ParameterRollupCount; i++) {
        status = ParameterRollup(context, target, parameters[i]);
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS,
                 "ProcessParameterRollupSpecification for event:%x failed :%!STATUS!", target.EventId,
                 status);
    }
    return status;
}

// Completes the event and queues it; the event's reference goes to the queue.
STATUS CompleteAndQueue(CorrelationContext *context, const RollupTarget &target)
{
    IEvent *event = nullptr;
    STATUS status = target.Populate->EventCompleted(&event);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_CORRELATORS, "EventCompleted for event:%x failed :%!STATUS!",
                 target.EventId, status);
        return status;
    }
    auto *entry = static_cast<QueuedRollup *>(LocalHeapAllocate(&context->Heap, sizeof(QueuedRollup)));
    if (entry == nullptr) {
        QV_TRACE(TRACE_WARNING, FAC_TAGS, "AllocateEventEntry for event:%x failed :%!STATUS!", target.EventId,
                 STATUS_INSUFFICIENT_RESOURCES);
        event->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->Event = event;
    InsertTailList(&context->RollupQueue, &entry->Link);
    return STATUS_SUCCESS;
}
} // namespace

STATUS ProcessRollup(CorrelationContext *context, const RollupSpecification &rollup, Correlator *instance)
{
    uint32_t eventId = rollup.EventId;
    IPopulateEvent *populate = nullptr;
    STATUS status = HostServices::CreateInstance(static_cast<ComponentContext *>(context->Bus->GetOwner()),
                                                 CLSID_PopulateEvent, IID_IPopulateEvent,
                                                 reinterpret_cast<void **>(&populate));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "PopulateEvent creation failed :%!STATUS!", status);
        return status;
    }
    status = populate->SetEventType(eventId, context->Bus);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "SetEventType for eventId:%x creation failed :%!STATUS!",
                 eventId, status);
    }
    RollupTarget target{populate, eventId, context->Event != nullptr ? context->Event->GetEventId() : 0};
    if (QV_SUCCESS(status)) {
        status = FillFields(context, target, rollup, instance);
    }
    if (QV_SUCCESS(status)) {
        status = CompleteAndQueue(context, target);
    }
    populate->Release();
    return status;
}

STATUS TranslateToCollection(void *owner, uint16_t valueCount, const RollupValue *values,
                             ITagCollection **collection)
{
    ITagSet *set = nullptr;
    STATUS status = HostServices::CreateInstance(static_cast<ComponentContext *>(owner), CLSID_TagSet,
                                                 IID_ITagSet, reinterpret_cast<void **>(&set));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "TagSet creation failed :%!STATUS!", status);
        return status;
    }
    for (uint16_t i = 0; QV_SUCCESS(status) && i < valueCount; i++) {
        uint16_t length = values[i].Length;
        if (length > sizeof(TagValue)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Unexpected tag length :%u", unsigned(length));
            status = STATUS_QV_UNSUPPORTED_CONTENT;
            break;
        }
        TagValue tag = 0;
        if (length != 0) {
            std::memcpy(&tag, values[i].Data.Get(), length);
        }
        const TagValue *one = &tag;
        status = set->PopulateByArray(&one, 1);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_TAGS, "PopulateByArray failed :%!STATUS!", status);
        }
    }
    if (QV_SUCCESS(status)) {
        status = set->ProduceTagCollection(true, collection);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "ProduceTagCollection failed :%!STATUS!", status);
        }
    }
    set->Release();
    return status;
}

void ThrowQueuedRollups(CorrelationContext *context)
{
    while (!IsListEmpty(&context->RollupQueue)) {
        auto *entry = reinterpret_cast<QueuedRollup *>(RemoveHeadList(&context->RollupQueue));
        context->Bus->QVThrow(entry->Event);
        LocalHeapFree(&context->Heap, entry);
    }
}
