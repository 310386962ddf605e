/*
 * Builds a new event from a rollup specification. ProcessRollup creates an event builder, sets its
 * type, and runs three steps over it in turn: fields copied from the processed event, attributes
 * fetched by query, and configured constants. The steps share the builder, so a tree id written by
 * an earlier step is what a later pattern is recorded against. A first failing step ends the
 * chain, and only a completed event reaches the caller.
 */
#include "Rollup.h"

#include <cstring>

#include "EventManifest.h"
#include "HostServices.h"
#include "ITagSet.h"
#include "Trace.h"

namespace {

constexpr uint16_t FIELD_TREE_ID = 72;
constexpr uint16_t FIELD_PATTERN_ID = 74;

// The first bytes of a value as a u64, zero-extended.
uint64_t ZeroExtended(const void *data, uint32_t length)
{
    // Starting from zero supplies the missing high bytes: on a little-endian machine the two bytes
    // 34 12 give 0x1234. Null data gives 0, and a value longer than 8 bytes is cut to its first 8.
    uint64_t value = 0;
    if (data != nullptr) {
        std::memcpy(&value, data, length < sizeof(value) ? length : sizeof(value));
    }
    return value;
}

// A target that the new event already has, or that its type lacks, is left as it is.
bool Tolerated(STATUS status)
{
    // Meant for the status of the field setters only; the three steps go on to the next target
    // when this holds and fail the rollup otherwise.
    return QV_SUCCESS(status) || status == STATUS_QV_SET_FIELD_FAILED || status == STATUS_NOT_FOUND;
}

// Runs the three specification lists against one builder. It borrows the context and the builder
// without taking references, so it must not be used after ProcessRollup releases the builder.
class RollupBuilder {
public:
    RollupBuilder(const RollupContext &context, uint32_t eventId, IPopulateEvent *builder)
        : m_Context(context), m_EventId(eventId), m_Builder(builder)
    {}

    STATUS ProcessFieldRollupSpecification(std::span<const SMFieldSpecification> fields);
    STATUS ProcessAttributeRollupSpecification(std::span<const SMAttributeSpecification> attributes);
    STATUS ProcessParameterRollupSpecification(std::span<const SMParameterSpecification> parameters);

private:
    STATUS IdClassOf(uint16_t fieldId, uint16_t *idClass);
    STATUS TreeIdFromUpid(const SMFieldSpecification &field, uint16_t parentClass, uint64_t *treeId);
    // Records the pattern for the new event's tree id, when it has one.
    STATUS ProcessPattern(uint64_t pattern);

    const RollupContext &m_Context;
    uint32_t m_EventId;
    IPopulateEvent *m_Builder;
};

STATUS RollupBuilder::IdClassOf(uint16_t fieldId, uint16_t *idClass)
{
    STATUS status = SituationalModel::GetIdClass(m_Context.Bus, fieldId, idClass);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "GetIdClass for eventId: %x, fieldId:%u failed :%!STATUS!", m_EventId, unsigned(fieldId),
                 status);
    }
    return status;
}

// Finds the tree id for a UPID held by the source field. When the parent field is a UPID too, the
// service gets both ids through PropagateUid; otherwise GetUidForId looks up the source id alone.
// An id the service does not know yields tree id 0 and success, so the target is still written.
STATUS RollupBuilder::TreeIdFromUpid(const SMFieldSpecification &field, uint16_t parentClass,
                                     uint64_t *treeId)
{
    *treeId = 0;
    const void *source = m_Context.Event->GetFieldPointer(field.Source);
    // Without a UPID parent this aliases the source, so the single null check below serves both
    // cases.
    const void *parent =
        parentClass == ID_CLASS_UPID ? m_Context.Event->GetFieldPointer(field.Parent) : source;
    if (source == nullptr || parent == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "GetFieldPointer for eventId:%x failed :%!STATUS!",
                 m_EventId, STATUS_QV_MISSING_EVENT_FIELDS);
        return STATUS_QV_MISSING_EVENT_FIELDS;
    }
    // A missing service is an error here because the target needs a value, whereas ProcessPattern
    // just skips its work.
    if (m_Context.Uids == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "No Uid service for the tree id of eventId:%x",
                 m_EventId);
        return STATUS_INSTANCE_NOT_AVAILABLE;
    }
    // Reads a full eight bytes, so this relies on a field of class UPID being at least that wide.
    const uint64_t upid = ZeroExtended(source, sizeof(uint64_t));
    STATUS status;
    if (parentClass == ID_CLASS_UPID) {
        status = m_Context.Uids->PropagateUid(FIELD_TREE_ID, m_EventId,
                                              ZeroExtended(parent, sizeof(uint64_t)), upid, treeId);
        // Not found is an expected answer, turned into 0 further down, so it is kept out of the
        // error log.
        if (QV_FAILED(status) && status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "PropagateUid failure: %!STATUS!", status);
        }
    } else {
        status = m_Context.Uids->GetUidForId(FIELD_TREE_ID, m_EventId, upid, treeId);
        if (QV_FAILED(status) && status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "GetUidForId failure: %!STATUS!", status);
        }
    }
    if (status == STATUS_NOT_FOUND) {
        *treeId = 0;
        return STATUS_SUCCESS;
    }
    return status;
}

// Reports the pattern to the Uid service under the tree id already in the new event, not the one
// in the processed event. The tree id therefore has to be set before the pattern, also within one
// list; with no tree id yet, or no service, nothing is recorded and the call succeeds.
STATUS RollupBuilder::ProcessPattern(uint64_t pattern)
{
    const void *treeId = m_Builder->GetFieldPointer(FIELD_TREE_ID);
    if (treeId == nullptr || m_Context.Uids == nullptr) {
        return STATUS_SUCCESS;
    }
    // The Uid service's answer stays here: the new event keeps the configured value.
    uint64_t accepted = pattern;
    STATUS status = m_Context.Uids->AcceptUid(FIELD_PATTERN_ID, m_EventId,
                                              ZeroExtended(treeId, sizeof(uint64_t)), &accepted);
    // Only running out of memory fails the rollup; any other refusal by the service is ignored and
    // the pattern field is still set.
    if (status == STATUS_NO_MEMORY || status == STATUS_INSUFFICIENT_RESOURCES) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "AcceptUid failed for event(%x):%!STATUS!", m_EventId,
                 status);
        return status;
    }
    return STATUS_SUCCESS;
}

// Handles each field in list order, either converting a UPID to a tree id or copying the value. A
// failed class lookup, conversion or pattern step fails the whole rollup, while a plain copy whose
// source is absent or does not fit is skipped.
STATUS RollupBuilder::ProcessFieldRollupSpecification(std::span<const SMFieldSpecification> fields)
{
    for (const SMFieldSpecification &field : fields) {
        uint16_t targetClass = 0;
        uint16_t sourceClass = 0;
        // Stays ordinary when the specification names no parent (0), which sends TreeIdFromUpid
        // down the single-id path.
        uint16_t parentClass = ID_CLASS_ORDINARY;
        STATUS status = IdClassOf(field.Target, &targetClass);
        if (QV_SUCCESS(status)) {
            status = IdClassOf(field.Source, &sourceClass);
        }
        if (QV_SUCCESS(status) && field.Parent != 0) {
            status = IdClassOf(field.Parent, &parentClass);
        }
        if (QV_FAILED(status)) {
            return status;
        }
        uint64_t treeId = 0;
        const void *value = nullptr;
        // Only this pair of classes needs the Uid service; a tree id copied to a tree id, for
        // example, takes the plain copy below.
        if (targetClass == ID_CLASS_TREEID && sourceClass == ID_CLASS_UPID) {
            if (QV_FAILED(status = TreeIdFromUpid(field, parentClass, &treeId))) {
                return status;
            }
            // Points at the local of this iteration, so it must be consumed by SetFieldData before
            // the loop goes round.
            value = &treeId;
        } else {
            value = m_Context.Event->GetFieldPointer(field.Source);
            if (value == nullptr || !FieldCopyFits(m_Context.Bus, field.Source, field.Target)) {
                continue;
            }
            if (field.Source == FIELD_PATTERN_ID && field.Target == FIELD_PATTERN_ID) {
                uint32_t size = 0;
                // The field's real width limits how much ZeroExtended reads, so a 4-byte pattern
                // is not read as 8 bytes.
                m_Context.Bus->GetFieldSizeByFieldId(FIELD_PATTERN_ID, &size);
                if (QV_FAILED(status = ProcessPattern(ZeroExtended(value, size)))) {
                    QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "ProcessPattern failed:%!STATUS!", status);
                    return status;
                }
            }
        }
        // No length is passed here, which is why FieldCopyFits must first rule out a source
        // narrower than its target.
        status = m_Builder->SetFieldData(field.Target, value);
        if (!Tolerated(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                     "SetFieldData for eventId: %x, fieldId:%u failed :%!STATUS!", m_EventId,
                     unsigned(uint16_t(field.Target)), status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Runs one query per specification and copies its single row, column by column, into the target
// fields. A failed query costs only its own specification, but a row count other than one ends the
// step with success: if the second of three queries finds 2 rows, the third never runs and the
// targets of the first stay set.
STATUS
RollupBuilder::ProcessAttributeRollupSpecification(std::span<const SMAttributeSpecification> attributes)
{
    for (const SMAttributeSpecification &attribute : attributes) {
        IResultSet *result = nullptr;
        STATUS status = RunAttributeQuery(m_Context, attribute, &result);
        // RunAttributeQuery leaves this null when the result set could not be created; a query
        // that fails later still hands one back, which must be released.
        if (result == nullptr) {
            return status;
        }
        if (QV_FAILED(status)) {
            result->Release();
            continue;
        }
        if (result->GetRowCount() != 1) {
            // Attribute processing of this rollup ends here.
            result->Release();
            return STATUS_SUCCESS;
        }
        status = result->SetCurrentRow(0);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "SetCurrentRow failed:%!STATUS!", status);
        }
        std::span<const ConfigU16> targets = SpecificationTargets(attribute);
        // Column and target are paired by position, so target 2 receives column 2. More targets
        // than columns makes GetAttributeByColumn refuse and fails the rollup.
        for (uint32_t column = 0; QV_SUCCESS(status) && column < targets.size(); column++) {
            ResultSetCell cell{};
            if (QV_FAILED(status = result->GetAttributeByColumn(column, &cell))) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "GetAttributeByColumn failed:%!STATUS!", status);
                break;
            }
            const uint16_t target = targets[column].Value;
            // A cell without data, or of the wrong kind, leaves its target alone and the remaining
            // columns are still copied.
            if (cell.Data == nullptr || !CellFitsField(m_Context.Bus, target, cell)) {
                continue;
            }
            status = m_Builder->SetFieldDataRaw(target, cell.Data, cell.Size);
            if (!Tolerated(status)) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "SetFieldDataRaw failed:%!STATUS!", status);
            } else {
                // A tolerated status may be a failure code; without this reset it would end the
                // loop and then fail the rollup after the release.
                status = STATUS_SUCCESS;
            }
        }
        // The cells point into the result set's rows, so it is released only after the last column
        // was handed over, and before the status check so that both outcomes drop it.
        result->Release();
        if (QV_FAILED(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Writes configured constants. A collection field takes all the values as one tag collection, even
// an empty list; any other field takes the first value only and fails the rollup when there is
// none.
STATUS
RollupBuilder::ProcessParameterRollupSpecification(std::span<const SMParameterSpecification> parameters)
{
    for (const SMParameterSpecification &parameter : parameters) {
        const uint16_t target = parameter.Target;
        uint16_t type = 0;
        if (QV_FAILED(m_Context.Bus->GetFieldTypeByFieldId(target, &type))) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Unsupported field id %d", int(target));
            return STATUS_UNSUCCESSFUL;
        }
        std::span<const SMLiteral> values = ParameterValues(parameter);
        STATUS status;
        // Tests a flag within the type, so any collection type goes this way.
        if ((type & FIELD_TYPE_COLLECTION) != 0) {
            ITagCollection *collection = nullptr;
            status = TranslateToCollection(m_Context.Owner, values, &collection);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "TranslateToCollection failed:%!STATUS!",
                         status);
                return status;
            }
            // The event takes a reference of its own.
            status = m_Builder->SetFieldDataRaw(target, &collection, sizeof(collection));
            // Drops the reference received from TranslateToCollection, whether or not the field
            // was set.
            collection->Release();
        } else if (values.empty()) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "No value for field %u", unsigned(target));
            return STATUS_QV_INVALID_CONTENT;
        } else {
            const SMLiteral &first = values[0];
            // The pattern is recorded before it is written, against a tree id the earlier steps or
            // earlier parameters may have set.
            if (target == FIELD_PATTERN_ID &&
                QV_FAILED(status = ProcessPattern(ZeroExtended(first.Bytes.Get(), first.Length)))) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "ProcessPattern failed:%!STATUS!", status);
                return status;
            }
            status = m_Builder->SetFieldDataRaw(target, first.Bytes.Get(), first.Length);
        }
        if (!Tolerated(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "SetFieldDataRaw failed:%!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

STATUS ProcessRollup(const RollupContext &context, const SMRollupSpecification &specification, IEvent **event)
{
    *event = nullptr;
    const uint32_t eventId = specification.EventId;
    IPopulateEvent *builder = nullptr;
    STATUS status = HostServices::CreateInstance(context.Owner, CLSID_PopulateEvent, IID_IPopulateEvent,
                                                 reinterpret_cast<void **>(&builder));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "PopulateEvent creation failed :%!STATUS!", status);
        return status;
    }
    RollupBuilder rollup(context, eventId, builder);
    // The type comes first because it decides which fields the event can take. In this chain the
    // first failure skips everything after it, yet each path still reaches the one Release below.
    if (QV_FAILED(status = builder->SetEventType(eventId, context.Bus))) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "SetEventType for eventId:%x creation failed :%!STATUS!",
                 eventId, status);
    } else if (QV_FAILED(status = rollup.ProcessFieldRollupSpecification(
                             FieldSpecifications(specification.Lists)))) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "ProcessFieldRollupSpecification for event:%x failed :%!STATUS!", eventId, status);
    } else if (QV_FAILED(status = rollup.ProcessAttributeRollupSpecification(
                             AttributeSpecifications(specification.Lists)))) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "ProcessAttributeRollupSpecification for event:%x failed :%!STATUS!", eventId, status);
    } else if (QV_FAILED(status = rollup.ProcessParameterRollupSpecification(
                             ParameterSpecifications(specification.Lists)))) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "ProcessParameterRollupSpecification for event:%x failed :%!STATUS!", eventId, status);
    } else if (QV_FAILED(status = builder->EventCompleted(event))) {
        // Logged as a warning only, but the status is still returned, so the caller sees a failed
        // rollup.
        QV_TRACE(TRACE_WARNING, FAC_SITUATIONAL_MODEL, "EventCompleted for event:%x failed :%x", eventId,
                 unsigned(status));
    }
    builder->Release();
    return status;
}
