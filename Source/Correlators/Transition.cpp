/*
 * Looks up the cell for an instance's state and the event's column, stores the next state and runs
 * the cell's actions on the instance. Activate drives ProcessAction for each action, which tests
 * the guard and then changes an accumulator or the state, or hands over to the rollup, capture,
 * field or timer step. The context carries the event, the specification and the timer, and
 * collects AtCap, which tells Activate that a failure was a refusal at the timer cap. Changes made
 * before a failing action are not undone.
 */
#include "Transition.h"

#include "EventManifestTypes.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "Rollup.h"
#include "Timer.h"
#include "Trace.h"
#include "TupleBuilders.h"

namespace {
// Keeps the low 16 bits and drops the rest: 0x10003 gives 3.
uint16_t Low16(int64_t value)
{
    return uint16_t(uint64_t(value));
}

// The accumulator an action changes: null (logged) when the instance has fewer.
int64_t *Accumulator(Correlator *instance, uint16_t index)
{
    if (index >= instance->AccumulatorCount) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "AccumulatorIndex %d exceeds max %d", int(index),
                 int(instance->AccumulatorCount));
        return nullptr;
    }
    return &instance->Accumulators[index];
}

} // namespace

STATUS Transition::Capture(CorrelationContext *context, Correlator *instance, uint16_t slot)
{
    if (context->Event == nullptr) {
        return STATUS_SUCCESS; // a timer expiry has nothing to capture
    }
    if (slot >= instance->DataCount) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "DataIndex %d exceeds max %d", int(slot),
                 int(instance->DataCount));
        return STATUS_INVALID_PARAMETER;
    }
    if (instance->DataSlots[slot] != nullptr &&
        (context->Specification->Flags & CONTAINER_FLAG_REPLACE_DATA) == 0) {
        return STATUS_SUCCESS;
    }
    // The new tuple is built before the old one is freed, so a failed build leaves the slot with
    // its earlier data.
    const IndexSpecification &index = context->Index();
    QvTuple *data = nullptr;
    STATUS status = CreateAndInitializeTupleByEvent(context, false, 0, index.DataFieldCount,
                                                    index.DataFieldIds.Get(), &data);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "CreateAndInitializeTupleByEvent failed:%!STATUS!", status);
        return status;
    }
    // The slot owns its tuple, so the one being replaced must be freed before its pointer is
    // overwritten.
    if (instance->DataSlots[slot] != nullptr) {
        FreePoolTuple(instance->DataSlots[slot]);
    }
    instance->DataSlots[slot] = data;
    return STATUS_SUCCESS;
}

namespace {

// Code 7: an event field of 1, 2, 4 or 8 bytes, read unsigned.
STATUS LoadField(CorrelationContext *context, int64_t *accumulator, uint16_t fieldId)
{
    if (context->Event == nullptr) {
        return STATUS_SUCCESS; // a timer expiry has no field to load
    }
    const FIELD_DATA *data = context->Bus->GetFieldData(fieldId);
    if (data == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Action->Value isn't a valid field id: %d", int(fieldId));
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    const void *field = context->Event->GetFieldPointer(fieldId);
    if (field == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Event field %d is NULL", int(fieldId));
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t size = context->Bus->GetBaseFieldTypeSize(data->FieldType);
    // Zeroed first because the copy fills only the low bytes on a little-endian machine: a
    // one-byte field of 0xFF loads 255, not -1. The sizes accepted below also keep the copy within
    // these 8 bytes.
    uint64_t value = 0;
    switch (size) {
    case 1:
    case 2:
    case 4:
    case 8:
        __builtin_memcpy(&value, field, size);
        *accumulator = int64_t(value);
        return STATUS_SUCCESS;
    default:
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Bad field size for type %d: %Id", int(fieldId),
                 int64_t(size));
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
}

STATUS StartTimer(CorrelationContext *context, Correlator *instance, uint16_t timerIndex)
{
    const TimerSpecification &timer = context->Specification->Timers.Get()[timerIndex];
    // Set before Add and left set when Add fails, so the flag says that a start was attempted, not
    // that a timer is pending.
    instance->Flags |= CORRELATOR_TIMERS;
    bool atCap = false;
    STATUS status = context->ExpiryTimer->Add(instance, timer.TimerId, timer.Milliseconds, timer.Handle,
                                              instance->Key(), &atCap);
    if (QV_FAILED(status)) {
        // A refusal at the cap was already reported by the timer, so it is only noted here and not
        // traced again. The OR keeps a refusal noted earlier in the same context.
        context->AtCap = context->AtCap || atCap;
        if (!atCap) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Timer::Add failed:%!STATUS!", status);
        }
    }
    return status;
}
} // namespace

STATUS Transition::ProcessAction(CorrelationContext *context, const Action &action, Correlator *instance)
{
    uint16_t index = action.AccumulatorIndex;
    // An instance without that accumulator passes every guard; the codes that change it fail below.
    if (index < instance->AccumulatorCount) {
        auto value = uint64_t(instance->Accumulators[index]);
        // Both bounds are inclusive: with 1 to 5, a value of 0 is below, 1 and 5 pass, and 6 is
        // above. The guard covers actions that do not touch the accumulator too, such as a rollup
        // or a timer start.
        if (value < uint64_t(action.Minimum)) {
            return STATUS_CORRELATOR_BELOW_MINIMUM;
        }
        if (value > uint64_t(action.Maximum)) {
            return STATUS_CORRELATOR_ABOVE_MAXIMUM;
        }
    }
    auto value = int64_t(uint64_t(action.Value));
    int64_t *accumulator = nullptr;
    // Resolves the accumulator once for the four codes that write to it, so their cases below can
    // use the pointer unchecked. The other codes leave it null and must not use it.
    switch (uint16_t(action.Code)) {
    case ACTION_ADD:
    case ACTION_SET:
    case ACTION_LOAD_FIELD:
    case ACTION_SUBTRACT:
        accumulator = Accumulator(instance, index);
        if (accumulator == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        break;
    default:
        break;
    }
    STATUS status = STATUS_SUCCESS;
    switch (uint16_t(action.Code)) {
    // Added as unsigned, so that overflow wraps instead of being undefined as it is for signed
    // integers.
    case ACTION_ADD:
        *accumulator = int64_t(uint64_t(*accumulator) + uint64_t(value));
        break;
    // Replaces the next state that Activate took from the cell. The new state is compared with
    // StateCount when Activate next runs for the instance.
    case ACTION_SET_STATE:
        instance->State = Low16(value);
        break;
    case ACTION_ROLLUP:
        status = ProcessRollup(context, context->Specification->Rollups.Get()[Low16(value)], instance);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "ProcessRollup failed:%!STATUS!", status);
        }
        break;
    case ACTION_CAPTURE:
        status = Capture(context, instance, Low16(value));
        break;
    case ACTION_START_TIMER:
        status = StartTimer(context, instance, Low16(value));
        break;
    case ACTION_CANCEL_TIMER:
        status = context->ExpiryTimer->Delete(instance, Low16(value));
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Timer::Delete failed:%!STATUS!", status);
        }
        break;
    case ACTION_SET:
        *accumulator = value;
        break;
    case ACTION_LOAD_FIELD:
        status = LoadField(context, accumulator, Low16(value));
        break;
    // Wraps like the addition: 0 minus 1 stores -1, which later guards read as the largest
    // unsigned value, above any smaller maximum.
    case ACTION_SUBTRACT:
        *accumulator = int64_t(uint64_t(*accumulator) - uint64_t(value));
        break;
    default:
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Unknown action code:%u", unsigned(uint16_t(action.Code)));
        status = STATUS_UNSUCCESSFUL;
        break;
    }
    return status;
}

STATUS Transition::Activate(CorrelationContext *context, Correlator *instance)
{
    const ContainerSpecification &specification = *context->Specification;
    // A container kept over a configuration swap may hold states the new matrix lacks.
    if (instance->State >= specification.StateCount) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "State %d exceeds max %d", int(instance->State),
                 int(uint16_t(specification.StateCount)));
        return STATUS_INVALID_PARAMETER;
    }
    const TransitionCell &cell = CellOf(specification, instance->State, context->Column);
    // Comes before the actions so that they see the new state and ACTION_SET_STATE can override
    // it; it also stays when an action fails.
    instance->State = cell.NextState;
    // QV_NIL marks a cell that only changes the state, so it must be tested before it is used as
    // an index.
    uint16_t listIndex = cell.ActionListIndex;
    if (listIndex == QV_NIL) {
        return STATUS_SUCCESS;
    }
    const ActionList &list = specification.ActionLists.Get()[listIndex];
    const Action *actions = list.Actions.Get();
    // Each action sees the effects of those before it: if the first adds 1 to an accumulator
    // holding 4, a second one guarded by a minimum of 5 runs in the same pass. A guard's skip
    // status does not count as a failure here.
    for (uint16_t i = 0; i < list.ActionCount; i++) {
        STATUS status = ProcessAction(context, actions[i], instance);
        if (QV_FAILED(status)) {
            // At the cap the status is still returned, but the refusal has been reported already.
            if (!context->AtCap) {
                QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "ProcessAction failed:%!STATUS!", status);
            }
            return status;
        }
    }
    return STATUS_SUCCESS;
}
