/*
 * Decides whether an event passes by comparing sets of tags: operand 0 gives the subject, and the
 * later operands are compared with it in turn until one comparison is false or a step fails. An
 * operand's set comes from a model query, a field of the event or the configuration.
 * SetConfiguration validates the block and builds the configured sets once, so Evaluate builds
 * sets only for query and field operands and answers 0 until configuration has succeeded.
 * ReceiveInterface supplies the model that the queries go to. The Retrieve methods hand their
 * caller one reference to the set on success.
 */
#include "TagFilter.h"

#include <array>

#include "ComponentFactory.h"
#include "FilterValues.h"
#include "HostServices.h"
#include "Pool.h"
#include "Trace.h"

namespace {

constexpr uint32_t TAG_FILTER_POOL_TAG = PoolTag("TgFl");
// Query values kept on the stack; more are allocated.
constexpr uint32_t LOCAL_QUERY_VALUES = 1;

// A null list and a list with null Entries both give an empty span, whatever Count says, so
// callers can loop without null checks.
std::span<const ConfigValueEntry> EntriesOf(const ConfigValueList *list)
{
    return list == nullptr || list->Entries == nullptr
               ? std::span<const ConfigValueEntry>()
               : std::span<const ConfigValueEntry>(list->Entries, list->Count);
}

// Whether the list and its entries lie in the blob (always, without a blob to check against).
bool ListInBlob(const ConfigValueList *list, const ConfigBlobRange *blob)
{
    // A null list is accepted here because a field operand has none; the operand checks decide
    // whether a list is required.
    if (blob == nullptr || list == nullptr) {
        return true;
    }
    // The order matters: the list header must be in range before Entries and Count are read from
    // it, and the entry array before any entry's Value and Length. The count is widened first so
    // the product is computed in size_t.
    if (!blob->Holds(list, sizeof(*list)) ||
        !blob->Holds(list->Entries, size_t(list->Count) * sizeof(ConfigValueEntry))) {
        return false;
    }
    for (const ConfigValueEntry &entry : EntriesOf(list)) {
        if (!blob->Holds(entry.Value, entry.Length)) {
            return false;
        }
    }
    return true;
}

// An operand is one of three kinds, tested in this order: a query when QueryId is not 0, an event
// field when FieldId is not 0, otherwise configured tags. RetrieveTagSet chooses by the same
// order, so the two must change together.
STATUS ValidateFilterConfigurationOperand(const TagFilterOperand &operand, const ConfigBlobRange *blob)
{
    const ConfigValueList *list = operand.Values.Get();
    if (!ListInBlob(list, blob)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Filter config values lie outside the configuration");
        return STATUS_QV_INVALID_CONTENT;
    }
    std::span<const ConfigValueEntry> entries = EntriesOf(list);
    // This bounds the operation from above only; ProcessSet still refuses a value it has no case
    // for. Operand 0 is checked too, although Evaluate never reads its operation.
    if (operand.Operation > TAG_OP_NOT_IN_LIMITS) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Filter config contains invalid operation");
        return STATUS_QV_INVALID_CONTENT;
    }
    if (operand.QueryId != 0) {
        if (operand.FieldId != 0) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "FieldId must be eFIInvalidField when QueryId is specified");
            return STATUS_QV_INVALID_CONTENT;
        }
        if (entries.empty()) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "QueryValues expected");
            return STATUS_QV_INVALID_CONTENT;
        }
        // GetValue knows just these two types and reads through Value without a null check, so
        // both conditions are settled here.
        for (const ConfigValueEntry &entry : entries) {
            if (entry.Type != TAG_QUERY_VALUE_FIELD && entry.Type != TAG_QUERY_VALUE_BYTES) {
                QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Invalid tag value type: %x", unsigned(entry.Type));
                return STATUS_QV_INVALID_CONTENT;
            }
            if (entry.Value == nullptr || entry.Length == 0) {
                QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Invalid, empty query value");
                return STATUS_QV_INVALID_CONTENT;
            }
        }
        return STATUS_SUCCESS;
    }
    if (operand.FieldId != 0) {
        // The pointer is tested, not the entry count, so even an empty list is refused beside a
        // FieldId.
        if (list != nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Invalid to also specify values when a FieldId is specified");
            return STATUS_QV_INVALID_CONTENT;
        }
        return STATUS_SUCCESS;
    }
    if (list == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Expected configuration tags");
        return STATUS_QV_INVALID_CONTENT;
    }
    if (entries.empty()) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "At least 1 tag expected");
        return STATUS_QV_INVALID_CONTENT;
    }
    for (const ConfigValueEntry &entry : entries) {
        if (entry.Type != TagFilterTagType) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "TagFilterTagType expected, received: %x",
                     unsigned(entry.Type));
            return STATUS_QV_INVALID_CONTENT;
        }
        if (entry.Value == nullptr || entry.Length == 0) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Invalid, empty tag value");
            return STATUS_QV_INVALID_CONTENT;
        }
    }
    return STATUS_SUCCESS;
}

// With a null blob the range checks are skipped and the block's pointers are taken as given, which
// is how SetConfiguration calls it through CheckTagFilterConfig.
STATUS ValidateFilterConfiguration(const TagFilterConfig &config, const ConfigBlobRange *blob)
{
    if (config.Version != TAG_FILTER_CONFIG_VERSION) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Filter config contains invalid version %d, expected %d",
                 int(config.Version), int(TAG_FILTER_CONFIG_VERSION));
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    if (config.OperandCount < TAG_FILTER_MIN_OPERANDS) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Filter config contains invalid operand count%i",
                 int(config.OperandCount));
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    const TagFilterOperand *operands = config.Operands.Get();
    // The whole operand array must be in range before the loop below reads its first operand.
    if (operands == nullptr ||
        (blob != nullptr && !blob->Holds(operands, size_t(config.OperandCount) * sizeof(TagFilterOperand)))) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Filter config operands lie outside the configuration");
        return STATUS_QV_INVALID_CONTENT;
    }
    for (uint32_t i = 0; i < config.OperandCount; i++) {
        STATUS status = ValidateFilterConfigurationOperand(operands[i], blob);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Invalid operand;%u", i);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// A set held for one evaluation, released at its end.
class HeldSet {
public:
    // Starts empty, and stays empty when a Retrieve method fails, since those write their output
    // only on success; the destructor then has nothing to release.
    HeldSet() = default;
    ~HeldSet()
    {
        if (m_Set != nullptr) {
            m_Set->Release();
        }
    }
    // A copy would release the same reference a second time.
    HeldSet(const HeldSet &) = delete;
    HeldSet &operator=(const HeldSet &) = delete;
    // For one retrieval per object: writing a second set through this pointer would lose the
    // reference to the first without releasing it.
    ITagSet **Out() { return &m_Set; }
    ITagSet *Get() const { return m_Set; }

private:
    ITagSet *m_Set = nullptr;
};

// The subject is always the receiver of the call and the operand its argument, so the direction of
// the subset and superset tests depends on this order. In the route test, operation 2 with operand
// {1} is true for subject {1, 7} and false for {7}.
STATUS ProcessSet(uint16_t operation, ITagSet *subject, ITagSet *operand, bool *result)
{
    switch (operation) {
    case TAG_OP_EQUAL:
        return subject->IsEqual(operand, result);
    case TAG_OP_SUBSET:
        return subject->IsSubset(operand, result);
    case TAG_OP_SUPERSET:
        return subject->IsSuperset(operand, result);
    case TAG_OP_IN_LIMITS:
    case TAG_OP_NOT_IN_LIMITS: {
        // Both limit operations ask the same question, and the answer is inverted only when the
        // call succeeded, so a failure is never turned into a true result.
        STATUS status = subject->TagExistsInLimits(operand, result);
        if (QV_SUCCESS(status) && operation == TAG_OP_NOT_IN_LIMITS) {
            *result = !*result;
        }
        return status;
    }
    default:
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Invalid Operation: %x", unsigned(operation));
        return STATUS_QV_INVALID_CONTENT;
    }
}

// The bytes of one query value: a field of the event, or the configured bytes.
STATUS GetValue(IEventBus *bus, IEvent *event, const ConfigValueEntry &entry, QueryValue *value)
{
    // The value points into the configuration, so no bytes are copied and the block must outlive
    // the query.
    if (entry.Type == TAG_QUERY_VALUE_BYTES) {
        *value = QueryValue{entry.Value, entry.Length};
        return STATUS_SUCCESS;
    }
    if (entry.Type != TAG_QUERY_VALUE_FIELD) {
        return STATUS_QV_INVALID_CONTENT;
    }
    uint16_t fieldId = 0;
    // The entry holds a field id, not the value itself: an entry holding 10 means the bytes of the
    // event's field 10. It is copied out because Value need not be aligned for a 16-bit read.
    std::memcpy(&fieldId, entry.Value, sizeof(fieldId));
    const void *field = event->GetFieldPointer(fieldId);
    if (field == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Unable to get field id %u from event", unsigned(fieldId));
        return STATUS_QV_FIELD_ABSENT;
    }
    uint16_t type = 0;
    if (QV_FAILED(bus->GetFieldTypeByFieldId(fieldId, &type))) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Unable to get field type from field id %u", unsigned(fieldId));
        return STATUS_QV_INVALID_FIELD;
    }
    const uint32_t size = bus->GetBaseFieldTypeSize(type);
    if (size == 0) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Unable to get field size for field type %i", int(type));
        return STATUS_QV_BAD_FIELD_SIZE;
    }
    // The length passed to the query is the one FieldValueBytes returns, which need not equal the
    // base size of the type.
    const ValueBytes bytes = FieldValueBytes(type, field, size);
    *value = QueryValue{bytes.Data, bytes.Length};
    return STATUS_SUCCESS;
}

// The initializers are positional, so their order must follow the members of SingleCellMessages.
const SingleCellMessages TAG_QUERY_MESSAGES = {
    "Could not retrieve IResultSet interface instance: %!STATUS!",
    "Query failed: %!STATUS!",
    nullptr,
    "Column count is not 1 (%lu)",
    "Row count is not 1 (%lu)",
    "Failed to set current row:  %!STATUS!",
    "TagFilter failed to get attribute at column 0:  %!STATUS!",
};

} // namespace

// The size is checked first because the validation reads the fixed part of the block straight
// through the cast pointer.
STATUS CheckTagFilterConfig(const void *config, size_t size, const ConfigBlobRange *blob)
{
    if (config == nullptr || size < sizeof(TagFilterConfig)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Filter received null or empty configuration");
        return STATUS_QV_INVALID_CONTENT;
    }
    STATUS status = ValidateFilterConfiguration(*static_cast<const TagFilterConfig *>(config), blob);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Failed to validate filter configuration:  %!STATUS!", status);
    }
    return status;
}

TagFilter::~TagFilter()
{
    if (m_ConfigSets != nullptr) {
        // Slots are null for query and field operands, and for those not reached when
        // SetConfiguration failed partway.
        for (uint32_t i = 0; i < m_OperandCount; i++) {
            if (m_ConfigSets[i] != nullptr) {
                m_ConfigSets[i]->Release();
            }
        }
        FreePool(m_ConfigSets, TAG_FILTER_POOL_TAG);
    }
    if (m_Model != nullptr) {
        m_Model->Release();
    }
}

// On success the caller owns the new set's reference; on failure the set is released here and the
// output is left untouched.
STATUS TagFilter::InstantiateConfigTagSet(const TagFilterOperand &operand, ITagSet **set)
{
    ITagSet *created = nullptr;
    STATUS status = HostServices::CreateInstance(static_cast<ComponentContext *>(GetOwner()), CLSID_TagSet,
                                                 IID_ITagSet, reinterpret_cast<void **>(&created));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Failed to create TagSet: %!STATUS!", status);
        return status;
    }
    if (QV_FAILED(status = created->PopulateByConfig(operand.Values.Get()))) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Could not populate tag set: %!STATUS!", status);
        created->Release();
        return status;
    }
    *set = created;
    return STATUS_SUCCESS;
}

STATUS TagFilter::SetConfiguration(const void *config, size_t size)
{
    // A filter accepts one configuration in its lifetime, since replacing it would leave the sets
    // of the first one behind.
    if (m_Config != nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Filter already configured");
        return STATUS_INVALID_PARAMETER;
    }
    STATUS status = CheckTagFilterConfig(config, size, nullptr);
    if (QV_FAILED(status)) {
        return status;
    }
    const auto *block = static_cast<const TagFilterConfig *>(config);
    const uint16_t count = block->OperandCount;
    auto **sets =
        static_cast<ITagSet **>(AllocatePool(PagedPool, sizeof(ITagSet *) * count, TAG_FILTER_POOL_TAG));
    if (sets == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Failed to allocate config tag values");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Evaluate and the destructor read every slot and take null to mean that no set was built, so
    // the array cannot be left uninitialized.
    std::memset(sets, 0, sizeof(ITagSet *) * count);
    // The array and its count are stored before any set is built. If the set for operand 2 fails,
    // the destructor still finds and releases the one made for operand 1.
    m_ConfigSets = sets;
    m_OperandCount = count;
    const TagFilterOperand *operands = block->Operands.Get();
    for (uint32_t i = 0; i < count; i++) {
        // These sets depend on the event, so the slot stays null and Evaluate retrieves them each
        // time.
        if (operands[i].QueryId != 0 || operands[i].FieldId != 0) {
            continue;
        }
        if (QV_FAILED(status = InstantiateConfigTagSet(operands[i], &sets[i]))) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "InstantiateConfigTagSet failed:%!STATUS!", status);
            return status;
        }
    }
    // Set last, so a configuration that failed partway leaves the filter answering as
    // unconfigured. The block is kept by pointer, not copied, and must live as long as the filter.
    m_Config = block;
    return STATUS_SUCCESS;
}

STATUS TagFilter::ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *pointer)
{
    if (classId != CLSID_SituationalModel || interfaceId != IID_ISituationalModelQuery ||
        pointer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Bad class / interface ID in ReceiveInterface: %08x %08x", classId,
                 interfaceId);
        return STATUS_INVALID_PARAMETER;
    }
    auto *model = static_cast<ISituationalModelQuery *>(pointer);
    // The new reference is taken before the old one is released, so receiving the same model again
    // cannot destroy it in between.
    model->AddRef();
    if (m_Model != nullptr) {
        m_Model->Release();
    }
    m_Model = model;
    return STATUS_SUCCESS;
}

// Wraps a tag collection in a new set, which gives event fields and query cells the same interface
// as configured tags. The caller owns the set on success and gets nothing on failure.
STATUS TagFilter::SetOfCollection(ITagCollection *collection, ITagSet **set)
{
    ITagSet *created = nullptr;
    STATUS status = HostServices::CreateInstance(static_cast<ComponentContext *>(GetOwner()), CLSID_TagSet,
                                                 IID_ITagSet, reinterpret_cast<void **>(&created));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Failed to create TagSet: %!STATUS!", status);
        return status;
    }
    if (QV_FAILED(status = created->PopulateByCollection(collection, true))) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Failed to populate by collection: %!STATUS!", status);
        created->Release();
        return status;
    }
    *set = created;
    return STATUS_SUCCESS;
}

STATUS TagFilter::RetrieveTagSetByEvent(IEvent *event, uint16_t fieldId, ITagSet **set)
{
    const void *field = event->GetFieldPointer(fieldId);
    if (field == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Unable to get field id %u from event", unsigned(fieldId));
        return STATUS_UNSUCCESSFUL;
    }
    ITagCollection *collection = nullptr;
    // The field's storage holds a pointer to the collection, not the tags themselves, so the
    // pointer is copied out first. It can be null even when the field is present, hence the second
    // check.
    std::memcpy(&collection, field, sizeof(collection));
    if (collection == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "NULL tags in field %u", unsigned(fieldId));
        return STATUS_UNSUCCESSFUL;
    }
    return SetOfCollection(collection, set);
}

STATUS TagFilter::RetrieveTagSetByQuery(DispatchContext *dispatch, IEvent *event,
                                        const TagFilterOperand &operand, ITagSet **set)
{
    std::span<const ConfigValueEntry> entries = EntriesOf(operand.Values.Get());
    std::array<QueryValue, LOCAL_QUERY_VALUES> local{};
    QueryValue *values = local.data();
    // One value fits in the local array; a query with two or more allocates room for all of them,
    // and the local array then goes unused.
    if (entries.size() > local.size()) {
        values = static_cast<QueryValue *>(
            AllocatePool(PagedPool, sizeof(QueryValue) * entries.size(), TAG_FILTER_POOL_TAG));
        if (values == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Failed to allocate query values");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    STATUS status = STATUS_SUCCESS;
    // The loop stops at the first value that cannot be read. Later values stay unfilled, which is
    // harmless because the query is then skipped.
    for (size_t i = 0; i < entries.size() && QV_SUCCESS(status); i++) {
        if (QV_FAILED(status = GetValue(dispatch->Bus, event, entries[i], &values[i]))) {
            QV_TRACE(TRACE_ERROR, FAC_FILTERS, "GetValue failed with status %!STATUS!", status);
        }
    }
    IResultSet *result = nullptr;
    ResultSetCell cell{};
    if (QV_SUCCESS(status)) {
        status = QuerySingleCell(static_cast<ComponentContext *>(GetOwner()), m_Model, operand.QueryId,
                                 values, uint32_t(entries.size()), TAG_QUERY_MESSAGES, &result, &cell);
    }
    // Reached whether the query succeeded, failed or was skipped, so an allocated array is freed
    // on each of these paths.
    if (values != local.data()) {
        FreePool(values, TAG_FILTER_POOL_TAG);
    }
    if (QV_FAILED(status)) {
        return status;
    }
    // The cell is read as a collection pointer only when its size is exactly that of a pointer.
    if (cell.Size != sizeof(ITagCollection *)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Incorrect size, expected pointer");
        status = STATUS_DATA_ERROR;
    } else {
        status = SetOfCollection(TagCollectionOfCell(cell), set);
    }
    // The result set is held until the tag set has been built from its cell, and is released also
    // when the size was wrong or the building failed.
    result->Release();
    return status;
}

STATUS TagFilter::RetrieveTagSet(DispatchContext *dispatch, IEvent *event, uint32_t index, ITagSet **set)
{
    const TagFilterOperand &operand = m_Config->Operands.Get()[index];
    if (operand.QueryId != 0) {
        return RetrieveTagSetByQuery(dispatch, event, operand, set);
    }
    if (operand.FieldId != 0) {
        return RetrieveTagSetByEvent(event, operand.FieldId, set);
    }
    ITagSet *configured = m_ConfigSets[index];
    if (configured == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Query for TagSetByConfig failed: %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    // The extra reference lets the caller release the set the same way whichever source it came
    // from; without it, HeldSet would drop the filter's own reference.
    configured->AddRef();
    *set = configured;
    return STATUS_SUCCESS;
}

uint8_t TagFilter::Evaluate(DispatchContext *dispatch, IEvent *event)
{
    if (m_Config == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Filter not configured");
        return 0;
    }
    // The configured answer covers failures only, such as a missing field or a failed query; a
    // comparison that comes out false answers 0 regardless.
    const uint8_t onFailure = m_Config->AnswerOnFailure != 0 ? 1 : 0;
    // The subject is retrieved once and serves all the comparisons, so its query runs once per
    // evaluation however many operands follow.
    HeldSet subject;
    if (QV_FAILED(RetrieveTagSet(dispatch, event, 0, subject.Out()))) {
        return onFailure;
    }
    const TagFilterOperand *operands = m_Config->Operands.Get();
    // Every comparison must hold. With three operands, the subject is compared with operand 1 and
    // then operand 2, and a false result at 1 means operand 2 is never retrieved.
    for (uint32_t i = 1; i < m_OperandCount; i++) {
        HeldSet operand;
        // A configuration set lives as long as the filter: it is used without a reference of its own.
        ITagSet *set = m_ConfigSets[i];
        // A null slot marks a query or field operand. Its set belongs to the HeldSet declared
        // inside the loop, so it is released before the next operand is taken.
        if (set == nullptr) {
            if (QV_FAILED(RetrieveTagSet(dispatch, event, i, operand.Out()))) {
                return onFailure;
            }
            set = operand.Get();
        }
        bool result = false;
        if (QV_FAILED(ProcessSet(operands[i].Operation, subject.Get(), set, &result))) {
            return onFailure;
        }
        if (!result) {
            return 0;
        }
    }
    // Reached only when no retrieval failed and no comparison was false.
    return 1;
}

STATUS TagFilterFactory(ComponentContext *owner, IObject **object)
{
    return PlainFactory<TagFilter>(owner, object);
}
