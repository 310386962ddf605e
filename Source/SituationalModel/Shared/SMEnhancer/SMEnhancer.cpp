/*
 * Adds configured fields to an event in three passes: copies of the event's own fields, cells of
 * model records, then constants. ProcessEvent builds one Enhancement per event and starts a pass
 * only when the one before it returned success. The passes share no list of what was added; they
 * ask the event itself, so a field filled by an earlier pass counts as carried in a later one.
 * SetConfiguration has to accept a block before any event is processed.
 */
#include "SMEnhancer.h"

#include "ComponentFactory.h"
#include "EventManifest.h"
#include "ITagSet.h"
#include "Rollup.h"
#include "Trace.h"

namespace {

// An event that refuses one field still gets the later ones; any other failure ends the
// enhancement.
bool Tolerated(STATUS status)
{
    return QV_SUCCESS(status) || status == STATUS_QV_SET_FIELD_FAILED;
}

class Enhancement {
public:
    // Keeps a reference to the context and a borrowed target, so both must outlive this object;
    // ProcessEvent holds them for the whole call.
    Enhancement(const RollupContext &context, IEnhanceEvent *target) : m_Context(context), m_Target(target) {}

    STATUS ProcessFieldSpecification(std::span<const SMFieldSpecification> fields);
    STATUS ProcessAttributeSpecification(std::span<const SMAttributeSpecification> attributes);
    STATUS ProcessParameterSpecification(std::span<const SMParameterSpecification> parameters);

private:
    // Presence is decided by the pointer alone: a field holding zero or an empty string is still
    // carried and is left as it is.
    bool Carries(uint16_t field) const { return m_Context.Event->GetFieldPointer(field) != nullptr; }
    STATUS AddRaw(uint16_t field, const void *data, uint32_t size);

    const RollupContext &m_Context;
    IEnhanceEvent *m_Target;
};

// Turns a tolerated refusal into STATUS_SUCCESS, so callers can stop on any failure they get back.
STATUS Enhancement::AddRaw(uint16_t field, const void *data, uint32_t size)
{
    STATUS status = m_Target->EnhanceFieldDataRaw(m_Context.Bus, field, data, size);
    if (!Tolerated(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "SetFieldDataRaw failed:%!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

STATUS Enhancement::ProcessFieldSpecification(std::span<const SMFieldSpecification> fields)
{
    // The source is looked up anew for each entry, so an entry can copy a field that an earlier
    // one added.
    for (const SMFieldSpecification &field : fields) {
        const void *source = m_Context.Event->GetFieldPointer(field.Source);
        // An absent source or a carried target is skipped before FieldCopyFits runs, so only a
        // real mismatch reaches that check. The copy below passes no size, which is why the two
        // fields must fit: a 2-byte source must not be read as an 8-byte target.
        if (Carries(field.Target) || source == nullptr ||
            !FieldCopyFits(m_Context.Bus, field.Source, field.Target)) {
            continue;
        }
        STATUS status = m_Target->EnhanceFieldData(m_Context.Bus, field.Target, source);
        if (!Tolerated(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "SetFieldData for eventId: %x, fieldId:%u failed :%!STATUS!",
                     m_Context.Event->GetEventId(), unsigned(uint16_t(field.Target)), status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

STATUS Enhancement::ProcessAttributeSpecification(std::span<const SMAttributeSpecification> attributes)
{
    // Without a model, only a configuration that has attribute specifications fails; an empty list
    // passes.
    if (!attributes.empty() && m_Context.Model == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "no situational model, skipping attribute processing");
        return STATUS_QV_INVALID_CONTENT;
    }
    for (const SMAttributeSpecification &attribute : attributes) {
        IResultSet *result = nullptr;
        STATUS status = RunAttributeQuery(m_Context, attribute, &result);
        // Zero rows and several rows are treated alike: the pass ends with success, so the
        // constants are still added. The result is read only after the query has succeeded.
        if (QV_SUCCESS(status) && result->GetRowCount() != 1) {
            // The later specifications are not run.
            result->Release();
            return STATUS_SUCCESS;
        }
        if (QV_SUCCESS(status) && QV_FAILED(status = result->SetCurrentRow(0))) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "SetCurrentRow failed:%!STATUS!", status);
        }
        std::span<const ConfigU16> targets = SpecificationTargets(attribute);
        // Columns and targets are paired by position: column 0 fills targets[0], column 1 fills
        // targets[1]. The status in the loop condition stops at the first failing column.
        for (uint32_t column = 0; QV_SUCCESS(status) && column < targets.size(); column++) {
            const uint16_t target = targets[column].Value;
            ResultSetCell cell{};
            if (Carries(target)) {
                continue;
            }
            if (QV_FAILED(status = result->GetAttributeByColumn(column, &cell))) {
                // A cell without data, or one that does not fit the target field, adds nothing and
                // leaves the status successful, so the next column is still tried.
                QV_TRACE(TRACE_ERROR, FAC_ACTORS, "GetAttributeByColumn failed:%!STATUS!", status);
            } else if (cell.Data != nullptr && CellFitsField(m_Context.Bus, target, cell)) {
                status = AddRaw(target, cell.Data, cell.Size);
            }
        }
        // Released only after the cells have been added, and before the status check so that a
        // failing column does not leak it. A failed query may have left it null.
        if (result != nullptr) {
            result->Release();
        }
        if (QV_FAILED(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

STATUS Enhancement::ProcessParameterSpecification(std::span<const SMParameterSpecification> parameters)
{
    for (const SMParameterSpecification &parameter : parameters) {
        const uint16_t target = parameter.Target;
        if (Carries(target)) {
            continue;
        }
        // The field type decides how the values are read, so a field id the bus does not know ends
        // the pass.
        uint16_t type = 0;
        if (QV_FAILED(m_Context.Bus->GetFieldTypeByFieldId(target, &type))) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Unsupported field id %d", int(target));
            return STATUS_UNSUCCESSFUL;
        }
        std::span<const SMLiteral> values = ParameterValues(parameter);
        STATUS status;
        // A collection field takes all values as the tags of one collection, and its data is the
        // collection pointer itself, hence the address of the pointer and its size. Any other
        // field takes the first value only, and having none is an error.
        if ((type & FIELD_TYPE_COLLECTION) != 0) {
            ITagCollection *collection = nullptr;
            if (QV_FAILED(status = TranslateToCollection(m_Context.Owner, values, &collection))) {
                QV_TRACE(TRACE_ERROR, FAC_ACTORS, "TranslateToCollection failed:%!STATUS!", status);
                return status;
            }
            // The event takes a reference of its own.
            status = AddRaw(target, &collection, sizeof(collection));
            // Dropped before the status is checked, so a failed add does not leak the collection.
            collection->Release();
        } else if (values.empty()) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "No value for field %u", unsigned(target));
            return STATUS_QV_INVALID_CONTENT;
        } else {
            status = AddRaw(target, values[0].Bytes.Get(), values[0].Length);
        }
        if (QV_FAILED(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

// The model reference is held for the enhancer's lifetime and given back in the destructor; it may
// be null.
SMEnhancer::SMEnhancer(ComponentContext *owner) : ObjectBase(owner), m_Model(SituationalModel::Find(owner)) {}

SMEnhancer::~SMEnhancer()
{
    if (m_Model != nullptr) {
        m_Model->Release();
    }
}

// The size is checked first because the version is read from the block. A block longer than the
// header passes, which leaves room for data after it.
STATUS CheckSMEnhancerConfig(const void *config, size_t size)
{
    if (config == nullptr || size < sizeof(SMEnhancerConfig)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "SMEnhancer config size too small");
        return STATUS_QV_INVALID_CONTENT;
    }
    const uint32_t version = static_cast<const SMEnhancerConfig *>(config)->Version;
    if (version != SM_ENHANCER_CONFIG_VERSION) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "SMEnhancer config version unexpected: %d != %d", int(version),
                 int(SM_ENHANCER_CONFIG_VERSION));
        return STATUS_QV_INVALID_CONTENT;
    }
    return STATUS_SUCCESS;
}

STATUS SMEnhancer::SetConfiguration(const void *config, size_t size)
{
    STATUS status = CheckSMEnhancerConfig(config, size);
    // The pointer is kept without a copy, so the block must stay in place while the enhancer uses
    // it. A rejected block also drops an earlier accepted one.
    m_Config = QV_SUCCESS(status) ? static_cast<const SMEnhancerConfig *>(config) : nullptr;
    return status;
}

// The route value is ignored: every event gets the same specification lists.
STATUS SMEnhancer::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    if (m_Config == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "SMEnhancer unconfigured");
        return STATUS_UNSUCCESSFUL;
    }
    IEnhanceEvent *target = nullptr;
    STATUS status = QueryInterfaceAs(event, &target);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "IEnhanceEvent not implemented by event %x: %!STATUS!",
                 event->GetEventId(), status);
        return status;
    }
    const RollupContext context{static_cast<ComponentContext *>(GetOwner()), dispatch->Bus, m_Model, nullptr,
                                event};
    Enhancement enhancement(context, target);
    const SMSpecificationLists &lists = m_Config->Lists;
    // Each pass runs in the condition of its branch, so the first failure skips the rest, and its
    // status is what the caller gets.
    if (QV_FAILED(status = enhancement.ProcessFieldSpecification(FieldSpecifications(lists)))) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "ProcessField for event %x failed: %!STATUS!", event->GetEventId(),
                 status);
    } else if (QV_FAILED(status =
                             enhancement.ProcessAttributeSpecification(AttributeSpecifications(lists)))) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "ProcessAttribute for event %x failed: %!STATUS!",
                 event->GetEventId(), status);
    } else if (QV_FAILED(status =
                             enhancement.ProcessParameterSpecification(ParameterSpecifications(lists)))) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "ProcessParameter for event %x failed: %!STATUS!",
                 event->GetEventId(), status);
    }
    // Gives back the reference from QueryInterfaceAs, whether the passes succeeded or not.
    target->Release();
    return status;
}

STATUS SMEnhancerFactory(ComponentContext *owner, IObject **object)
{
    return PlainFactory<SMEnhancer>(owner, object);
}
