/*
 * Runs filters against canned answers: a model that fills result sets, correlators looked up by
 * container and key bytes, and a fixture that compiles a filter block and feeds the filter events.
 * Compile comes first in a test, since Blob, Event and Evaluate use the bus it made last. Filter
 * blocks lie inside that bus's configuration, so TearDown releases the filters before the buses,
 * and then the model and the manager.
 */
#include "FilterEvents.h"

#include "ComponentFactory.h"
#include "Pool.h"
#include "ResultSet.h"
#include "TagSet.h"

STATUS CountingModel::Query(const uint16_t *queryId, uint32_t valueCount, const QueryValue *values, uint32_t,
                            IResultSet *result)
{
    Calls[*queryId]++;
    // Values holds the latest query's values alone, copied so that a test can read them after the
    // call. Calls counts unanswered queries too.
    Values.clear();
    for (uint32_t i = 0; i < valueCount; i++) {
        const auto *bytes = static_cast<const uint8_t *>(values[i].Data);
        Values.emplace_back(bytes, bytes + values[i].Length);
    }
    auto found = Answers.find(*queryId);
    if (found == Answers.end()) {
        return STATUS_INVALID_PARAMETER_1;
    }
    const ModelAnswer &answer = found->second;
    IResultSetBuilder *builder = nullptr;
    EXPECT_EQ(QueryInterfaceAs(result, &builder), STATUS_SUCCESS);
    builder->SetColumnCount(answer.Columns);
    // Without tags or bytes the answer has columns but no rows, whatever Rows says. Otherwise each
    // row gets its first cell alone: with 3 columns and 2 rows, cells 1 and 2 of both rows stay
    // unset.
    for (uint32_t row = 0; (answer.Tags || answer.Bytes) && row < answer.Rows; row++) {
        ResultSetCell *cells = nullptr;
        EXPECT_EQ(builder->AllocateRow(&cells), STATUS_SUCCESS);
        // Bytes win over tags when an answer has both.
        if (answer.Bytes) {
            EXPECT_EQ(builder->SetAttributeValue(&cells[0], &TAGS_ATTRIBUTE_ID, answer.Bytes->data(),
                                                 uint32_t(answer.Bytes->size())),
                      STATUS_SUCCESS);
            continue;
        }
        ITagCollection *collection = NewCollection(*answer.Tags);
        // The cell's value is the pointer itself, hence the size of a pointer. The new
        // collection's reference is not released in this function.
        EXPECT_EQ(builder->SetAttributeValue(&cells[0], &TAGS_ATTRIBUTE_ID, &collection, sizeof(collection)),
                  STATUS_SUCCESS);
    }
    builder->Release();
    return STATUS_SUCCESS;
}

const CannedCorrelators::Instance *CannedCorrelators::Find(uint64_t containerId, uint16_t keyCount,
                                                           const CorrelatorKey *keys) const
{
    std::vector<std::vector<uint8_t>> bytes;
    for (uint16_t i = 0; i < keyCount; i++) {
        const auto *data = static_cast<const uint8_t *>(keys[i].Value);
        // A null key value counts as empty whatever its length, so it matches an instance stored
        // with an empty key. The order of the keys matters; the callers' index specification plays
        // no part in the match.
        bytes.emplace_back(data, data + (data == nullptr ? 0 : keys[i].Length));
    }
    auto found = Instances.find({containerId, bytes});
    return found == Instances.end() ? nullptr : &found->second;
}

STATUS CannedCorrelators::GetCorrelatorState(DispatchContext *, uint64_t containerId, uint16_t,
                                             uint16_t keyCount, const CorrelatorKey *keys, uint16_t *state)
{
    const Instance *instance = Find(containerId, keyCount, keys);
    if (instance == nullptr) {
        return STATUS_NOT_FOUND;
    }
    *state = instance->State;
    return STATUS_SUCCESS;
}

STATUS CannedCorrelators::GetCorrelatorAccumulator(DispatchContext *, uint64_t containerId, uint16_t,
                                                   uint16_t keyCount, const CorrelatorKey *keys,
                                                   uint32_t accumulator, uint64_t *value)
{
    const Instance *instance = Find(containerId, keyCount, keys);
    // A missing accumulator gives the same status as a missing instance, and the output stays
    // untouched in both cases.
    if (instance == nullptr || !instance->Accumulators.contains(accumulator)) {
        return STATUS_NOT_FOUND;
    }
    *value = instance->Accumulators.at(accumulator);
    return STATUS_SUCCESS;
}

STATUS CannedCorrelators::GetCorrelatorDataDimension(DispatchContext *, uint64_t containerId, uint16_t,
                                                     uint16_t keyCount, const CorrelatorKey *keys,
                                                     uint32_t dataIndex, uint32_t dimension,
                                                     uint16_t *fieldType, void **buffer, uint32_t *size)
{
    const Instance *instance = Find(containerId, keyCount, keys);
    if (instance == nullptr || !instance->Data.contains({dataIndex, dimension})) {
        return STATUS_NOT_FOUND;
    }
    const auto &[type, bytes] = instance->Data.at({dataIndex, dimension});
    // The extra byte keeps the allocation above zero for empty data; the reported size leaves it
    // out. The caller receives this copy, and no pointer to it is kept.
    void *copy = AllocatePool(PagedPool, bytes.size() + 1, CORRELATOR_DATA_POOL_TAG);
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(copy, bytes.data(), bytes.size());
    *fieldType = type;
    *buffer = copy;
    *size = uint32_t(bytes.size());
    return STATUS_SUCCESS;
}

STATUS CannedCorrelators::CorrelatorExists(DispatchContext *context, uint64_t containerId,
                                           uint16_t indexSpecification, uint16_t keyCount,
                                           const CorrelatorKey *keys, uint8_t *exists)
{
    uint16_t state = 0;
    // A missing instance sets exists to 0 and also returns the not-found status, so a caller sees
    // the absence in both.
    STATUS status = GetCorrelatorState(context, containerId, indexSpecification, keyCount, keys, &state);
    *exists = QV_SUCCESS(status) ? 1 : 0;
    return status;
}

ITagCollection *NewCollection(const TagList &tags)
{
    IObject *object = nullptr;
    EXPECT_EQ(TagSetFactory(nullptr, &object), STATUS_SUCCESS);
    ITagSet *set = nullptr;
    EXPECT_EQ(QueryInterfaceAs(object, &set), STATUS_SUCCESS);
    object->Release();
    std::vector<const TagValue *> pointers;
    for (const TagValue &tag : tags) {
        pointers.push_back(&tag);
    }
    EXPECT_EQ(set->PopulateByArray(pointers.data(), uint32_t(pointers.size())), STATUS_SUCCESS);
    ITagCollection *collection = nullptr;
    EXPECT_EQ(set->ProduceTagCollection(false, &collection), STATUS_SUCCESS);
    set->Release();
    return collection;
}

void FilterTest::SetUp()
{
    // The base notes the live object count first, so whatever is made after this must be gone
    // before the base's TearDown compares.
    EventRecordTest::SetUp();
    m_Manager = new TestComponentManager();
    m_Manager->Register(CLSID_TagSet, TagSetFactory);
    m_Manager->Register(CLSID_ResultSet, PlainFactory<ResultSet>);
    m_Model = new CountingModel();
}

void FilterTest::TearDown()
{
    // Each filter must be down to the fixture's reference: one that a test took and kept fails
    // this check.
    for (IObject *object : m_Objects) {
        EXPECT_EQ(object->Release(), 0) << "a filter outlived its test";
    }
    m_Buses.clear();
    EXPECT_EQ(m_Model->Release(), 0) << "a filter kept the model";
    m_Manager->Release();
    EventRecordTest::TearDown();
}

std::span<const uint8_t> FilterTest::Compile(const char *className, uint32_t classId, const Json &block)
{
    Json source = EventRecordTestSource();
    char id[16];
    // Ten characters and the terminator, so 11 of the 16 bytes are used.
    std::snprintf(id, sizeof(id), "0x%08X", classId);
    source["classes"][className] = id;
    source["modules"][0]["classes"].push_back(className);
    source["filters"].push_back({{"name", "under test"}, {"class", className}, {"block", block}});
    // Each call adds a bus and keeps the earlier ones, so blocks returned before stay readable
    // until TearDown. Only the newest is used for later events.
    m_Buses.push_back(std::make_unique<StandInBus>(MergeSources({source, LayoutSource()})));
    m_Filters = m_Buses.back().get();
    // Index 0 is the source's own pass filter; the one just appended is index 1.
    return ComponentBlock(ConfigFilters(m_Filters->Root().Bus)[1]);
}

ConfigBlobRange FilterTest::Blob()
{
    const void *start = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(m_Filters->GetConfigurationBlob(&start, &size), STATUS_SUCCESS);
    return ConfigBlobRange(start, size);
}

IEvent *FilterTest::Event(const FilterEventValues &values)
{
    // A local copy, because Text takes a string it may modify; it must live until the record is
    // populated.
    std::u16string text = values.Text;
    UNICODE_STRING string = ::Text(text);
    FieldBuffer buffer{uint32_t(values.Buffer.size()), values.Buffer.data()};
    // Declared outside the condition because the field list keeps its address until PopulatedEvent
    // runs.
    FieldBuffer buffer16{};
    ITagCollection *tags = values.Tags ? NewCollection(*values.Tags) : nullptr;
    std::vector<FieldPair> fields = {{F_TIME, &values.Time}, {F_U32, &values.U32}, {F_U16, &values.U16},
                                     {F_U8, &values.U8},     {F_STRING, &string},  {F_BUFFER, &buffer}};
    if (values.Buffer16) {
        buffer16 = FieldBuffer{uint32_t(values.Buffer16->size()), values.Buffer16->data()};
        fields.push_back({F_BUFFER_16, &buffer16});
    }
    // NullTags without Tags passes the address of a null collection pointer, which differs from
    // leaving the field out: the record gets a value to look at.
    if (values.Tags || values.NullTags) {
        fields.push_back({F_TAGS, &tags});
    }
    // The record reads the list up to field id 0.
    fields.push_back({0, nullptr});
    IEvent *event = PopulatedEvent(m_Filters, E_EVERY_KIND, fields.data());
    // The record holds its own reference to the collection, so the one from NewCollection is
    // dropped.
    if (tags != nullptr) {
        tags->Release();
    }
    return event;
}

uint8_t FilterTest::Evaluate(IFilter *filter, const FilterEventValues &values)
{
    // The event is made anew for each evaluation and released after it, so a filter that kept a
    // reference would show up in the live object count.
    IEvent *event = Event(values);
    DispatchContext dispatch{m_Filters, nullptr};
    uint8_t passed = filter->Evaluate(&dispatch, event);
    event->Release();
    return passed;
}
