/*
 * Runs a real event bus and situational model on a small class table and lets tests throw events,
 * store and look up records, and run queries. SetUp starts the system, Build or BuildFromBlob
 * activates a configuration, and Throw sends events through it; those routed to a Recorder are
 * copied into g_Recorded, which Recorded reads under the same lock. Retire must drop the
 * references the fixture holds before the configuration goes, and TearDown then checks that no
 * object or watched buffer is left.
 */
#include "ModelBus.h"

#include <cstring>
#include <mutex>

#include "ComponentFactory.h"
#include "ComponentManager.h"
#include "EventBus.h"
#include "EventManifest.h"
#include "HostServices.h"
#include "PassFilter.h"
#include "PopulateEvent.h"
#include "PrivateInstallRoot.h"
#include "QvCallbacks.h"
#include "ResultSet.h"
#include "SMEnhancer.h"
#include "SMReceiver.h"
#include "SMRecordLookup.h"
#include "SMRecordRead.h"
#include "SimpleStore.h"
#include "TagSet.h"
#include "Uid.h"

namespace {

constexpr uint32_t CLSID_RECORDER = 0x04000A70;

// The recorder is created through the class table, so tests get at its events through these
// globals instead of a pointer to it. The lock lets events arrive on a thread other than the
// test's.
std::mutex g_RecordedLock;
std::vector<RecordedEvent> g_Recorded;

// Walks the collection until a call fails. Any failure ends the walk, so an error midway gives a
// shorter list.
std::vector<TagValue> TagsOf(ITagCollection *collection)
{
    std::vector<TagValue> tags;
    TagEnumerationContext context{};
    uint32_t length = sizeof(TagValue);
    TagValue tag = 0;
    for (STATUS status = collection->GetFirstTag(0, &context, &length, &tag); QV_SUCCESS(status);
         status = collection->GetNextTag(&context, &length, &tag)) {
        tags.push_back(tag);
        // The length is passed by address and may come back changed, so it is set to the full
        // buffer size again before the next call.
        length = sizeof(TagValue);
    }
    return tags;
}

// Keeps a copy of each event routed to it.
class Recorder : public Implements<IActor> {
public:
    explicit Recorder(ComponentContext *owner) : ObjectBase(owner) {}

    // Copies the values out instead of keeping pointers, so a test can read them after the event
    // is gone. An event whose type the bus does not know is still recorded, with its id alone.
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG) override
    {
        RecordedEvent recorded;
        recorded.EventId = event->GetEventId();
        uint16_t count = 0;
        const EventFieldEntry *fields = nullptr;
        if (QV_SUCCESS(dispatch->Bus->GetEventTypeData(recorded.EventId, &count, &fields))) {
            for (const EventFieldEntry &field : std::span(fields, count)) {
                Record(dispatch->Bus, event, field.FieldId, &recorded);
            }
        }
        // The lock covers only the append; the event has been read by then.
        std::lock_guard<std::mutex> hold(g_RecordedLock);
        g_Recorded.push_back(recorded);
        return STATUS_SUCCESS;
    }

private:
    static void Record(IEventBus *bus, IEvent *event, uint16_t fieldId, RecordedEvent *recorded)
    {
        const void *value = event->GetFieldPointer(fieldId);
        uint16_t type = 0;
        if (value == nullptr || QV_FAILED(bus->GetFieldTypeByFieldId(fieldId, &type))) {
            // An absent field gets no entry, so U64 later gives 0 and Text an empty string, just
            // as for a stored zero or empty text. Tests that must tell them apart have to look in
            // Values.
            return;
        }
        const auto *bytes = static_cast<const uint8_t *>(value);
        // The first match decides how the memory is read. The tag collection type is compared
        // whole before the bit tests, and a type with both the string and the buffer bit is read
        // as a string.
        if (type == FIELD_TYPE_TAG_COLLECTION) {
            // The field holds a pointer to the collection, so value is a pointer to that pointer.
            // A null one is recorded as an empty list.
            ITagCollection *tags = *static_cast<ITagCollection *const *>(value);
            recorded->Tags[fieldId] = tags != nullptr ? TagsOf(tags) : std::vector<TagValue>{};
        } else if ((type & FIELD_TYPE_STRING) != 0) {
            const auto *text = static_cast<const UNICODE_STRING *>(value);
            bytes = reinterpret_cast<const uint8_t *>(text->Buffer);
            // Length counts bytes, not characters; Text halves it again.
            recorded->Values[fieldId].assign(bytes, bytes + text->Length);
        } else if ((type & FIELD_TYPE_BUFFER) != 0) {
            const auto *buffer = static_cast<const FieldBuffer *>(value);
            bytes = static_cast<const uint8_t *>(buffer->Data);
            recorded->Values[fieldId].assign(bytes, bytes + buffer->Length);
        } else {
            // For the remaining types the field pointer leads straight to the value, and the bus
            // supplies its size.
            recorded->Values[fieldId].assign(bytes, bytes + bus->GetBaseFieldTypeSize(type));
        }
    }
};

// SetUp hands this table to the system as the test module. Recorder is listed beside the real
// classes so that a configuration can use it as a receiver.
const ClassTableRow g_ModelClasses[] = {
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_PopulateEvent, 0, PopulateEventFactory},
    {CLSID_SituationalModel, 0, SituationalModelFactory},
    {CLSID_SMReceiver, 0, SMReceiverFactory},
    {CLSID_ResultSet, 0, ResultSetFactory},
    {CLSID_Uid, 0, UidFactory},
    {CLSID_TagSet, 0, TagSetFactory},
    {CLSID_PassFilter, 0, PassFilterFactory},
    {CLSID_SMEnhancer, 0, SMEnhancerFactory},
    {CLSID_RECORDER, 0, PlainFactory<Recorder>},
};

} // namespace

uint64_t RecordedEvent::U64(uint16_t field) const
{
    auto found = Values.find(field);
    uint64_t value = 0;
    if (found != Values.end()) {
        // Shorter values fill the low bytes of the zeroed result, so a 4-byte 0x11223344 reads
        // back as that number. Longer ones give their first 8 bytes.
        std::memcpy(&value, found->second.data(), std::min(found->second.size(), sizeof(value)));
    }
    return value;
}

std::u16string RecordedEvent::Text(uint16_t field) const
{
    auto found = Values.find(field);
    if (found == Values.end()) {
        return {};
    }
    // An odd last byte is dropped: 7 bytes give 3 characters.
    std::u16string text(found->second.size() / 2, u'\0');
    std::memcpy(text.data(), found->second.data(), text.size() * 2);
    return text;
}

// A field that was absent and one with no tags both give an empty list.
std::vector<TagValue> RecordedEvent::TagsOf(uint16_t field) const
{
    auto found = Tags.find(field);
    return found != Tags.end() ? found->second : std::vector<TagValue>{};
}

std::vector<uint8_t> BytesOfU64(uint64_t value)
{
    std::vector<uint8_t> bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

void ModelBusTest::SetUp()
{
    TraceLogTest::SetUp();
    if (!PrivateMounts::EnterPrivateInstallRoot()) {
        // GoogleTest still calls TearDown after a skip, which is why the checks there ask
        // IsSkipped first.
        GTEST_SKIP() << "needs root for a private mount namespace";
    }
    PrivateMounts::ClearPrivateInstallRoot();
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    {
        std::lock_guard<std::mutex> hold(g_RecordedLock);
        g_Recorded.clear();
    }
    // Counted once the store is open, because TearDown counts again before closing it. Whatever
    // the steps below create must be gone by then.
    m_LiveAtStart = GetLiveObjectCount();
    ASSERT_TRUE(PoolTagCounts::Watch(TAG_ATTRIBUTE_POOL_TAG));
    ASSERT_TRUE(PoolTagCounts::Watch(PoolTag("SM04")));
    ASSERT_EQ(InitializeCallbacks(), STATUS_SUCCESS);
    ASSERT_EQ(m_Real.Start(TestModule<g_ModelClasses>()), STATUS_SUCCESS);
}

void ModelBusTest::TearDown()
{
    // References held by the fixture and the configuration must go before the system ends, and
    // both before the counts are compared.
    Retire();
    // There is no manager when SetUp stopped before starting the system.
    if (m_Real.Manager() != nullptr) {
        EXPECT_EQ(m_Real.End(), 0);
    }
    if (!IsSkipped()) {
        EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
        EXPECT_EQ(PoolTagCounts::Outstanding(TAG_ATTRIBUTE_POOL_TAG), 0)
            << "an attribute buffer outlived its test";
        EXPECT_EQ(PoolTagCounts::Outstanding(PoolTag("SM04")), 0) << "a query buffer outlived its test";
        UninitializeCallbacks();
        CloseSimpleStore();
    }
    // Comes after the Outstanding checks, which need the counts.
    PoolTagCounts::Reset();
    TraceLogTest::TearDown();
}

STATUS ModelBusTest::Build(const Json &source)
{
    return BuildFromBlob(CompileSample(source));
}

// Reads the block of the first singleton as the model's, so the configuration must have the model
// in that place.
const SMConfig &ModelBusTest::ModelBlockOf(const ConfigRoot &root)
{
    return *reinterpret_cast<const SMConfig *>(ComponentBlock(ConfigSingletons(root)[0]).data());
}

// Takes a compiled configuration through its stages in order and stops at the first failure,
// returning its status. What was prepared by then is left for Retire, which TearDown calls in any
// case.
STATUS ModelBusTest::BuildFromBlob(const std::vector<uint8_t> &stored)
{
    STATUS status = m_Real.Prepare(stored);
    if (QV_FAILED(status)) {
        return status;
    }
    m_Real.Publish();
    status = m_Real.Initialize();
    if (QV_FAILED(status)) {
        return status;
    }
    m_Real.Private()->CommitSingletons(true);
    m_Real.Private()->MarkCurrent();
    return m_Real.Activate();
}

// Can be called by a test and again by TearDown, since it forgets each reference it releases.
void ModelBusTest::Retire()
{
    for (IObject *held : m_Held) {
        held->Release();
    }
    m_Held.clear();
    if (m_Model != nullptr) {
        m_Model->Release();
        // Makes Model() look the model up again, so a configuration built later does not get the
        // old one.
        m_Model = nullptr;
    }
    if (m_Real.Private() != nullptr) {
        EXPECT_EQ(m_Real.Retire(), 0);
    } else {
        m_Real.Retire();
    }
}

// The reference found is kept and reused until Retire gives it back. A failed lookup is not
// remembered, so the next call tries again.
SituationalModel *ModelBusTest::Model()
{
    if (m_Model == nullptr) {
        m_Model = SituationalModel::Find(m_Real.Context());
    }
    return m_Model;
}

// The caller owns the event returned. It is null when no populate object could be made, and a
// failed population also prints the trace log.
IEvent *ModelBusTest::MakeEvent(uint32_t eventId, const FieldPair *fields)
{
    IPopulateEvent *populate = nullptr;
    EXPECT_EQ(HostServices::CreateInstance(m_Real.Context(), CLSID_PopulateEvent, IID_IPopulateEvent,
                                           reinterpret_cast<void **>(&populate)),
              STATUS_SUCCESS);
    if (populate == nullptr) {
        return nullptr;
    }
    IEvent *event = nullptr;
    EXPECT_EQ(populate->FastPopulate(eventId, m_Real.Bus(), &event, fields), STATUS_SUCCESS) << TraceLog();
    populate->Release();
    return event;
}

void ModelBusTest::Throw(uint32_t eventId, const FieldPair *fields)
{
    if (IEvent *event = MakeEvent(eventId, fields)) {
        // The reference from MakeEvent goes to the bus with the throw, so it is not released here.
        m_Real.Bus()->QVThrow(event);
    }
}

// Returns a copy made under the lock, so a test can go through it while further events arrive.
std::vector<RecordedEvent> ModelBusTest::Recorded()
{
    std::lock_guard<std::mutex> hold(g_RecordedLock);
    return g_Recorded;
}

namespace {
// An index value as a collection keeps it: a fixed index of up to 8 bytes takes the value's low
// bytes, any other the 8 bytes of the value.
std::vector<uint8_t> KeyBytes(const RecordDefinition &definition, uint64_t index)
{
    const AttributeDefinition &attribute = definition.Attributes[0];
    std::vector<uint8_t> bytes = BytesOfU64(index);
    if (attribute.Type == ATTRIBUTE_TYPE_FIXED && attribute.Size < bytes.size()) {
        // Index 0x1234 with a 4-byte fixed attribute becomes 34 12 00 00.
        bytes.resize(attribute.Size);
    }
    return bytes;
}
} // namespace

STATUS ModelBusTest::StoreRecord(const char *collection, uint64_t index,
                                 const std::vector<std::pair<const char *, std::vector<uint8_t>>> &attributes)
{
    ICollection *opened = Model()->GetCollection(Model()->GetCollectionHandle(ModelSample::Guid(collection)));
    if (opened == nullptr) {
        return STATUS_NOT_FOUND;
    }
    const RecordDefinition &record = *opened->GetCollectionDefinition()->Record;
    RecordDescriptor *descriptor = AllocateRecordDescriptor(record.AttributeCount);
    // The descriptor entries point into these buffers, so values must outlive WriteRecord. Entry 0
    // is the index, matching the attribute that KeyBytes measures.
    std::vector<std::vector<uint8_t>> values{KeyBytes(record, index)};
    descriptor->Entries[0] = {values[0].data(), uint32_t(values[0].size()), 0, STATUS_SUCCESS};
    STATUS status = STATUS_SUCCESS;
    values.reserve(attributes.size() + 1);
    for (const auto &[attribute, bytes] : attributes) {
        uint32_t position = 0;
        if (!FindAttributeIndex(record, ModelSample::Guid(attribute), &position)) {
            // An unknown attribute stops the write with the same status as an unknown collection.
            // Nothing is stored, but the descriptor and the collection are still given back below.
            status = STATUS_NOT_FOUND;
            break;
        }
        values.push_back(bytes);
        // Entries go by the attribute's position in the definition, not by argument order. An
        // attribute named twice keeps its last value.
        descriptor->Entries[position] = {values.back().data(), uint32_t(values.back().size()), 0,
                                         STATUS_SUCCESS};
    }
    if (QV_SUCCESS(status)) {
        status = opened->WriteRecord(descriptor, nullptr);
    }
    // Frees the descriptor alone, as its buffers belong to values.
    FreeRecordDescriptor(descriptor);
    opened->Release();
    return status;
}

// A missing collection and a missing record both give false.
bool ModelBusTest::HasRecord(const char *collection, uint64_t index)
{
    ICollection *opened = Model()->GetCollection(Model()->GetCollectionHandle(ModelSample::Guid(collection)));
    if (opened == nullptr) {
        return false;
    }
    std::vector<uint8_t> bytes = KeyBytes(*opened->GetCollectionDefinition()->Record, index);
    IRecord *record = nullptr;
    STATUS status = FindRecordByKey(opened, bytes.data(), uint32_t(bytes.size()), &record);
    if (record != nullptr) {
        record->Release();
    }
    opened->Release();
    return QV_SUCCESS(status);
}

size_t ModelBusTest::RecordCount(const char *collection)
{
    ICollection *opened = Model()->GetCollection(Model()->GetCollectionHandle(ModelSample::Guid(collection)));
    IEnumeration *enumeration = nullptr;
    size_t count = 0;
    if (opened != nullptr && QV_SUCCESS(opened->EnumerationOpen(&enumeration))) {
        IRecord *record = nullptr;
        for (STATUS status = enumeration->First(&record); QV_SUCCESS(status);
             status = enumeration->Next(&record)) {
            // First and Next hand over a reference with each record, which would leak if it were
            // only counted.
            record->Release();
            count++;
        }
        enumeration->Release();
    }
    if (opened != nullptr) {
        opened->Release();
    }
    // Also 0 when the collection does not exist or cannot be enumerated.
    return count;
}

std::vector<uint8_t> ModelBusTest::StoredValue(const char *collection, uint64_t index, const char *attribute)
{
    ICollection *opened = Model()->GetCollection(Model()->GetCollectionHandle(ModelSample::Guid(collection)));
    if (opened == nullptr) {
        return {};
    }
    std::vector<uint8_t> value = StoredValueIn(opened, index, attribute);
    opened->Release();
    return value;
}

// Gives an empty vector alike for a missing record, an unknown attribute and a value that cannot
// be read. The collection stays the caller's to release.
std::vector<uint8_t> StoredValueIn(ICollection *collection, uint64_t index, const char *attribute)
{
    std::vector<uint8_t> value;
    const RecordDefinition &definition = *collection->GetCollectionDefinition()->Record;
    std::vector<uint8_t> bytes = KeyBytes(definition, index);
    IRecord *record = nullptr;
    uint32_t position = 0;
    if (QV_SUCCESS(FindRecordByKey(collection, bytes.data(), uint32_t(bytes.size()), &record)) &&
        FindAttributeIndex(definition, ModelSample::Guid(attribute), &position)) {
        RecordDescriptor *read = nullptr;
        // Asks for one attribute only, yet the answer sits at that attribute's position in the
        // definition, not at entry 0.
        if (QV_SUCCESS(GetReadDescriptorForRecord(definition, record, &read, &position, 1))) {
            const RecordDescriptorEntry &entry = read->Entries[position];
            if (QV_SUCCESS(entry.Status) && entry.Buffer != nullptr) {
                const auto *stored = static_cast<const uint8_t *>(entry.Buffer);
                // The bytes must be copied before the descriptor is freed, since its buffers go
                // with it.
                value.assign(stored, stored + entry.ValueLength);
            }
            FreeRecordDescriptorAndBuffers(read);
        }
    }
    // The record may have been found even though the attribute was not, so this stands outside the
    // block above.
    if (record != nullptr) {
        record->Release();
    }
    return value;
}

ITagCollection *ModelBusTest::Tags(const std::vector<TagValue> &tags)
{
    ITagSet *set = nullptr;
    EXPECT_EQ(HostServices::CreateInstance(m_Real.Context(), CLSID_TagSet, IID_ITagSet,
                                           reinterpret_cast<void **>(&set)),
              STATUS_SUCCESS);
    std::vector<const TagValue *> pointers;
    for (const TagValue &tag : tags) {
        // Points into the caller's vector. The loop variable has to be a reference, as the address
        // of a copy would be dead by the time the set is filled.
        pointers.push_back(&tag);
    }
    EXPECT_EQ(set->PopulateByArray(pointers.data(), uint32_t(pointers.size())), STATUS_SUCCESS);
    ITagCollection *collection = nullptr;
    EXPECT_EQ(set->ProduceTagCollection(false, &collection), STATUS_SUCCESS);
    set->Release();
    // Retire releases the collection, so callers must not.
    m_Held.push_back(collection);
    return collection;
}

// The caller must release the result, as Query does.
IResultSet *ModelBusTest::NewResultSet()
{
    IResultSet *result = nullptr;
    EXPECT_EQ(HostServices::CreateInstance(m_Real.Context(), CLSID_ResultSet, IID_IResultSet,
                                           reinterpret_cast<void **>(&result)),
              STATUS_SUCCESS);
    return result;
}

// Moves the result's current row as it reads, leaving it on the last one.
std::vector<ResultRow> ModelBusTest::Rows(IResultSet *result)
{
    std::vector<ResultRow> rows;
    for (uint32_t row = 0; row < result->GetRowCount(); row++) {
        EXPECT_EQ(result->SetCurrentRow(row), STATUS_SUCCESS);
        ResultRow read;
        for (uint32_t column = 0; column < result->GetColumnCount(); column++) {
            ResultSetCell cell{};
            EXPECT_EQ(result->GetAttributeByColumn(column, &cell), STATUS_SUCCESS);
            const auto *bytes = static_cast<const uint8_t *>(cell.Data);
            // A cell without data becomes an empty vector whatever size it states.
            read.Cells.emplace_back(bytes, bytes + (bytes != nullptr ? cell.Size : 0));
            ITagCollection *tags =
                cell.AttributeId == TAGS_ATTRIBUTE_ID ? TagCollectionOfCell(cell) : nullptr;
            // Each column gets an entry, empty for columns without tags, so Tags and Cells share
            // their indexes.
            read.Tags.push_back(tags != nullptr ? TagsOf(tags) : std::vector<TagValue>{});
        }
        rows.push_back(read);
    }
    return rows;
}

STATUS ModelBusTest::Query(uint16_t queryId, const std::vector<uint64_t> &values,
                           std::vector<ResultRow> *rows)
{
    std::vector<QueryValue> arguments;
    for (const uint64_t &value : values) {
        // The argument points at the caller's value, so values must stay unchanged until the query
        // returns.
        arguments.push_back(QueryValue{&value, sizeof(value)});
    }
    IResultSet *result = NewResultSet();
    // Rows are read whatever the status, so after a failed query the output holds what the result
    // contains, not its earlier content.
    STATUS status = Model()->Query(&queryId, uint32_t(arguments.size()), arguments.data(), 0, result);
    *rows = Rows(result);
    result->Release();
    return status;
}
