#include "RecordDisposition.h"

#include <cstring>

#include "EventFieldBytes.h"
#include "EventManifest.h"
#include "HostServices.h"
#include "ISituationalModelQuery.h"
#include "ITagSet.h"
#include "SMReceiver.h"
#include "SMRecordRead.h"
#include "SituationalModel.h"
#include "Trace.h"

namespace {

constexpr uint32_t POOL_TAG_INDEXES = PoolTag("SM05");
constexpr size_t INLINE_INDEXES = 32;
constexpr uint32_t COUNTER_BYTES = sizeof(uint32_t);
constexpr uint32_t BITS_BYTES = sizeof(uint64_t);

// A descriptor whose buffers go with it.
class OwnedDescriptor {
public:
    explicit OwnedDescriptor(RecordDescriptor *descriptor = nullptr) : m_Descriptor(descriptor) {}
    ~OwnedDescriptor() { FreeRecordDescriptorAndBuffers(m_Descriptor); }
    OwnedDescriptor(const OwnedDescriptor &) = delete;
    OwnedDescriptor &operator=(const OwnedDescriptor &) = delete;

    RecordDescriptor *Get() const { return m_Descriptor; }
    RecordDescriptor **Out() { return &m_Descriptor; }

private:
    RecordDescriptor *m_Descriptor;
};

// The attribute indexes of the field dispositions, then the tag attributes.
class AttributeIndexes {
public:
    ~AttributeIndexes()
    {
        if (m_Indexes != m_Inline) {
            FreePool(m_Indexes, POOL_TAG_INDEXES);
        }
    }

    STATUS Allocate(size_t count)
    {
        if (count > INLINE_INDEXES) {
            m_Indexes =
                static_cast<uint32_t *>(AllocatePool(PagedPool, count * sizeof(uint32_t), POOL_TAG_INDEXES));
            if (m_Indexes == nullptr) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Couldn't allocate attribute array");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        return STATUS_SUCCESS;
    }
    uint32_t &operator[](size_t index) { return m_Indexes[index]; }
    const uint32_t *Get() const { return m_Indexes; }

private:
    uint32_t m_Inline[INLINE_INDEXES];
    uint32_t *m_Indexes = m_Inline;
};

// The slot's value becomes a private copy of the bytes.
STATUS SetSlot(RecordDescriptorEntry &slot, const void *data, uint32_t length)
{
    void *copy = AllocateAttributeBuffer(length);
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (length != 0) {
        std::memcpy(copy, data, length);
    }
    FreePool(slot.Buffer, TAG_ATTRIBUTE_POOL_TAG);
    slot = RecordDescriptorEntry{copy, length, length, STATUS_SUCCESS};
    return STATUS_SUCCESS;
}

bool Present(const RecordDescriptorEntry &slot)
{
    return slot.Buffer != nullptr;
}

// The key as the overflow lines print it: its first eight bytes, zero-extended when shorter.
uint64_t KeyForLog(const DispositionTarget &target)
{
    uint64_t value = 0;
    std::memcpy(&value, target.Key, target.KeyLength < sizeof(value) ? target.KeyLength : sizeof(value));
    return value;
}

STATUS ProcessClearDisposition(const AttributeDefinition &attribute, RecordDescriptorEntry &slot)
{
    if (attribute.Type != ATTRIBUTE_TYPE_FIXED) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Unsupported STM attribute type (%d)",
                 int(attribute.Type));
        return STATUS_INVALID_PARAMETER_1;
    }
    if (Present(slot) && slot.Length != attribute.Size) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Unsupported attribute length,required(%d) != actual(%d)", int(attribute.Size),
                 int(slot.Length));
        return STATUS_QV_SM_ATTRIBUTE_LENGTH;
    }
    void *zeros = AllocateAttributeBuffer(attribute.Size);
    if (zeros == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(zeros, 0, attribute.Size);
    FreePool(slot.Buffer, TAG_ATTRIBUTE_POOL_TAG);
    slot = RecordDescriptorEntry{zeros, attribute.Size, attribute.Size, STATUS_SUCCESS};
    return STATUS_SUCCESS;
}

STATUS ProcessIncrementDisposition(const DispositionTarget &target, const AttributeDefinition &attribute,
                                   RecordDescriptorEntry &slot)
{
    if (!Present(slot)) {
        // A counter is a u32 at the start of a fixed attribute.
        if (attribute.Type != ATTRIBUTE_TYPE_FIXED || attribute.Size < COUNTER_BYTES) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                     "Unsupported attribute length for increment disposition");
            return STATUS_INVALID_PARAMETER;
        }
        void *counter = AllocateAttributeBuffer(attribute.Size);
        if (counter == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                     "Failed to allocate WriteDescriptor for increment operation");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(counter, 0, attribute.Size);
        const uint32_t one = 1;
        std::memcpy(counter, &one, sizeof(one));
        slot = RecordDescriptorEntry{counter, attribute.Size, attribute.Size, STATUS_SUCCESS};
        return STATUS_SUCCESS;
    }
    if (slot.Length != COUNTER_BYTES) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Unsupported attribute length for increment disposition");
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t value = 0;
    std::memcpy(&value, slot.Buffer, sizeof(value));
    if (value == UINT32_MAX) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Arithmetic overflow incrementing attribute %!GUID! for UPID %I64x", attribute.Guid,
                 KeyForLog(target));
        return STATUS_INTEGER_OVERFLOW;
    }
    value++;
    std::memcpy(slot.Buffer, &value, sizeof(value));
    return STATUS_SUCCESS;
}

STATUS ProcessDecrementDisposition(const DispositionTarget &target, const AttributeDefinition &attribute,
                                   RecordDescriptorEntry &slot)
{
    if (!Present(slot)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Attempted to allocate non-existent attribute");
        return STATUS_QV_SM_NO_ATTRIBUTE;
    }
    if (slot.Length != COUNTER_BYTES) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Unsupported attribute length for decrement disposition");
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t value = 0;
    std::memcpy(&value, slot.Buffer, sizeof(value));
    if (value == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Arithmetic failure (%!STATUS!) decrementing attribute %!GUID! for UPID %I64x",
                 STATUS_INTEGER_OVERFLOW, attribute.Guid, KeyForLog(target));
        return STATUS_INTEGER_OVERFLOW;
    }
    value--;
    std::memcpy(slot.Buffer, &value, sizeof(value));
    return STATUS_SUCCESS;
}

STATUS ProcessBitwiseDisposition(bool orBits, const EventFieldBytes &value, RecordDescriptorEntry &slot)
{
    if (value.Length != BITS_BYTES) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Unsupported field length");
        return STATUS_QV_UNSUPPORTED_LENGTH;
    }
    if (Present(slot) && slot.Length != BITS_BYTES) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Unsupported attribute length");
        return STATUS_QV_UNSUPPORTED_LENGTH;
    }
    uint64_t current = 0;
    uint64_t bits = 0;
    std::memcpy(&bits, value.Data, sizeof(bits));
    if (Present(slot)) {
        std::memcpy(&current, slot.Buffer, sizeof(current));
    }
    const uint64_t result = orBits ? current | bits : current & bits;
    STATUS status = SetSlot(slot, &result, sizeof(result));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Attribute allocation failed:%!STATUS!", status);
    }
    return status;
}

STATUS ProcessSimpleFieldDisposition(const DispositionTarget &target, uint8_t operation,
                                     const AttributeDefinition &attribute, const EventFieldBytes &value,
                                     RecordDescriptorEntry &slot)
{
    switch (operation) {
    case SM_OP_SET:
        return SetSlot(slot, value.Data, value.Length);
    case SM_OP_SET_IF_ABSENT:
        return Present(slot) ? STATUS_SUCCESS : SetSlot(slot, value.Data, value.Length);
    case SM_OP_CLEAR:
        return ProcessClearDisposition(attribute, slot);
    case SM_OP_INCREMENT:
        return ProcessIncrementDisposition(target, attribute, slot);
    case SM_OP_OR:
    case SM_OP_AND:
        return ProcessBitwiseDisposition(operation == SM_OP_OR, value, slot);
    case SM_OP_DECREMENT:
        return ProcessDecrementDisposition(target, attribute, slot);
    default:
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Processing field disposition failed:%!STATUS!",
                 STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
}

// What a collection disposition logs when it fails.
const char *CollectionFailure(uint8_t operation)
{
    switch (operation) {
    case SM_OP_SET:
    case SM_OP_SET_IF_ABSENT:
        return "CollectionOverwriteDisposition failed:%!STATUS!";
    case SM_OP_CLEAR:
        return "CollectionClearDisposition failed:%!STATUS!";
    case SM_OP_UNION:
        return "CollectionUnionDisposition failed:%!STATUS!";
    case SM_OP_REMOVE:
        return "CollectionRemoveDisposition failed:%!STATUS!";
    default:
        return "CollectionRemoveMatchGroupDisposition failed:%!STATUS!";
    }
}

// The tag attributes as a later disposition of the same record reads them: what was put in them.
void MarkTagAttributesWritten(const RecordDefinition &record, RecordDescriptor *write)
{
    for (const GUID *guid : {&TAG_BITMAP_ATTRIBUTE_ID, &TAG_ARRAY_ATTRIBUTE_ID}) {
        uint32_t index = 0;
        if (FindAttributeIndex(record, *guid, &index)) {
            RecordDescriptorEntry &entry = write->Entries[index];
            entry.ValueLength = entry.Buffer != nullptr ? entry.Length : 0;
        }
    }
}

// The record's tag set, changed by the operation with the event's collection, written back into
// the descriptor's tag attributes; unchanged (nothing written) where the operation says so.
STATUS ApplyCollectionOperation(const DispositionTarget &target, uint8_t operation,
                                const RecordDefinition &record, RecordDescriptor *write,
                                ITagCollection *eventTags)
{
    if (operation == SM_OP_UNSUPPORTED_7 || operation == SM_OP_UNSUPPORTED_9) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Unsupported collection disposition:%u",
                 unsigned(operation));
        return STATUS_NOT_IMPLEMENTED;
    }
    if (operation != SM_OP_SET && operation != SM_OP_SET_IF_ABSENT && operation != SM_OP_CLEAR &&
        operation != SM_OP_UNION && operation != SM_OP_REMOVE && operation != SM_OP_REMOVE_MATCH_GROUP) {
        return STATUS_UNSUCCESSFUL;
    }
    STATUS status = STATUS_SUCCESS;
    const bool changesWithEvent =
        operation == SM_OP_UNION || operation == SM_OP_REMOVE || operation == SM_OP_REMOVE_MATCH_GROUP;
    if (changesWithEvent) {
        // Nothing to add or take: an absent or empty collection leaves the record's tags alone.
        uint32_t count = 0;
        if (eventTags == nullptr) {
            return STATUS_SUCCESS;
        }
        if (QV_FAILED(status = eventTags->GetTagCount(&count))) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "GetTagCount failed :%!STATUS!", status);
            return status;
        }
        if (count == 0) {
            return STATUS_SUCCESS;
        }
    }
    ITagSet *set = nullptr;
    status = HostServices::CreateInstance(target.Owner, CLSID_TagSet, IID_ITagSet,
                                          reinterpret_cast<void **>(&set));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "TagSet creation failed :%!STATUS!", status);
        return status;
    }
    bool changes = true;
    if (operation == SM_OP_SET_IF_ABSENT || changesWithEvent) {
        if (QV_FAILED(status = set->PopulateByRecordDescriptor(&record, write))) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "PopulateByRecordDescriptor failed :%!STATUS!",
                     status);
        }
    }
    if (QV_SUCCESS(status) && operation == SM_OP_SET_IF_ABSENT) {
        bool empty = false;
        if (QV_FAILED(status = set->IsEmpty(&empty))) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "IsEmpty failed :%!STATUS!", status);
        }
        changes = empty;
        if (empty) {
            set->Clear();
        }
    }
    if (QV_SUCCESS(status) && changes) {
        if ((operation == SM_OP_SET || operation == SM_OP_SET_IF_ABSENT) && eventTags != nullptr) {
            status = set->PopulateByCollection(eventTags, true);
        } else if (operation == SM_OP_UNION) {
            status = set->PopulateByCollection(eventTags, false);
        } else if (operation == SM_OP_REMOVE) {
            set->RemoveCollection(eventTags);
        } else if (operation == SM_OP_REMOVE_MATCH_GROUP) {
            if (QV_FAILED(status = set->RemoveByLimits(eventTags))) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "RemoveByLimits failed :%!STATUS!", status);
            }
        }
        if (QV_FAILED(status) && operation != SM_OP_REMOVE_MATCH_GROUP) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "PopulateByCollection failed :%!STATUS!", status);
        }
    }
    if (QV_SUCCESS(status) && changes) {
        if (QV_FAILED(status = set->WriteToRecordDescriptor(&record, write))) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "WriteToRecordDescriptor failed :%!STATUS!", status);
        }
        MarkTagAttributesWritten(record, write);
    }
    set->Release();
    return status;
}

STATUS ProcessCollectionFieldDisposition(const DispositionTarget &target, uint8_t operation,
                                         const RecordDefinition &record, RecordDescriptor *write,
                                         ITagCollection *eventTags)
{
    STATUS status = ApplyCollectionOperation(target, operation, record, write, eventTags);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, CollectionFailure(operation), status);
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Processing field disposition failed:%!STATUS!", status);
    }
    return status;
}

bool TakesEventData(bool tags, uint8_t operation)
{
    switch (operation) {
    case SM_OP_SET:
    case SM_OP_SET_IF_ABSENT:
        return true;
    case SM_OP_OR:
    case SM_OP_AND:
        return !tags;
    case SM_OP_UNION:
    case SM_OP_UNSUPPORTED_7:
    case SM_OP_REMOVE:
    case SM_OP_UNSUPPORTED_9:
    case SM_OP_REMOVE_MATCH_GROUP:
        return tags;
    default:
        return false;
    }
}

STATUS ApplyFieldDispositions(const DispositionTarget &target, const RecordDefinition &record,
                              std::span<const SMFieldDisposition> fields, RecordDescriptor *write)
{
    for (const SMFieldDisposition &field : fields) {
        const GUID attributeId = field.AttributeId.Get();
        uint32_t index = 0;
        if (!FindAttributeIndex(record, attributeId, &index)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                     "Attribute ID does not exist in the record definition!");
            return STATUS_UNSUCCESSFUL;
        }
        const bool tags = attributeId == TAGS_ATTRIBUTE_ID;
        const uint8_t operation = OperationOf(field);
        EventFieldBytes value;
        value.FieldType = tags ? FIELD_TYPE_TAG_COLLECTION : 0;
        if (TakesEventData(tags, operation)) {
            STATUS status = ReadEventFieldBytes(target.Bus, target.Event, field.FieldId, &value);
            if (status == STATUS_NOT_FOUND) {
                if (target.Bus->IsOptionalField(target.Event, field.FieldId) != 0) {
                    continue;
                }
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                         "Unable to get data from required field id %d from event", int(field.FieldId));
                return STATUS_UNSUCCESSFUL;
            }
            if (QV_FAILED(status)) {
                return status;
            }
            if (tags && value.FieldType != FIELD_TYPE_TAG_COLLECTION) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Unsupported field id %d", int(field.FieldId));
                return STATUS_UNSUCCESSFUL;
            }
        }
        STATUS status;
        if ((value.FieldType & FIELD_TYPE_COLLECTION) != 0) {
            ITagCollection *eventTags = nullptr;
            if (value.Data != nullptr && value.FieldType == FIELD_TYPE_TAG_COLLECTION) {
                std::memcpy(&eventTags, value.Data, sizeof(eventTags));
            }
            status = ProcessCollectionFieldDisposition(target, operation, record, write, eventTags);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                         "ProcessCollectionFieldDisposition failed:%!STATUS!", status);
            }
        } else {
            status = ProcessSimpleFieldDisposition(target, operation, record.Attributes[index], value,
                                                   write->Entries[index]);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "ProcessSimpleFieldDisposition failed:%!STATUS!",
                         status);
            }
        }
        if (QV_FAILED(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void InvalidateCachedTags(const DispositionTarget &target)
{
    SMCacheKey key;
    if (SMCache::MakeKey(target.CollectionGuid, TAGS_ATTRIBUTE_ID, target.Key, target.KeyLength, &key)) {
        SituationalModel::Cache().Invalidate(key);
    }
}

// The read values of the listed attributes (the index aside) become the values to write.
void TakeReadValues(RecordDescriptor *read, RecordDescriptor *write)
{
    for (uint32_t i = 1; i < read->AttributeCount; i++) {
        RecordDescriptorEntry &entry = read->Entries[i];
        if (entry.Buffer != nullptr && QV_SUCCESS(entry.Status) && entry.ValueLength != 0) {
            write->Entries[i] =
                RecordDescriptorEntry{entry.Buffer, entry.ValueLength, entry.ValueLength, STATUS_SUCCESS};
            entry.Buffer = nullptr;
        }
    }
}

STATUS WriteRecordValues(const DispositionTarget &target, const RecordDefinition &record,
                         std::span<const SMFieldDisposition> fields, const AttributeIndexes &indexes,
                         uint32_t indexCount)
{
    OwnedDescriptor write(AllocateRecordDescriptor(record.AttributeCount));
    if (write.Get() == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Failed to allocate record descriptor with %lu attributes",
                 (unsigned long)record.AttributeCount);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = SetSlot(write.Get()->Entries[0], target.Key, target.KeyLength);
    if (QV_FAILED(status)) {
        return status;
    }
    if (target.Record != nullptr) {
        OwnedDescriptor read;
        status = GetReadDescriptorForRecord(record, target.Record, read.Out(), indexes.Get(), indexCount);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Could not obtain a read descriptor for record.");
            return status;
        }
        TakeReadValues(read.Get(), write.Get());
        status = ApplyFieldDispositions(target, record, fields, write.Get());
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to apply field disposition:0x%08x",
                     unsigned(status));
            return status;
        }
        status = target.Record->Write(write.Get());
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Record->Write failed with status %08x",
                     unsigned(status));
        }
        return status;
    }
    status = ApplyFieldDispositions(target, record, fields, write.Get());
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to apply field disposition:  0x%08x",
                 unsigned(status));
        return status;
    }
    status = target.Collection->WriteRecord(write.Get(), nullptr);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Collection->WriteRecord failed with status %08x",
                 unsigned(status));
    }
    return status;
}

} // namespace

STATUS ApplyRecordDisposition(const DispositionTarget &target, uint16_t type,
                              std::span<const SMFieldDisposition> fields)
{
    if (type == SM_RECORD_DELETE) {
        STATUS status = STATUS_SUCCESS;
        if (target.Record != nullptr) {
            status = target.Record->Delete();
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Record->Delete failed:%!STATUS!", status);
            }
            InvalidateCachedTags(target);
        }
        return status;
    }
    if (type == SM_RECORD_UPDATE && target.Record == nullptr) {
        return STATUS_QV_SM_NO_RECORD;
    }
    const RecordDefinition &record = *target.Collection->GetCollectionDefinition()->Record;
    if ((type == SM_RECORD_UNIQUE_UPSERT || type == SM_RECORD_UNIQUE_UPSERT_OTHER) &&
        record.UniqueIndex == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Cannot apply an update disposition to collections with non-unique index");
        return STATUS_INVALID_PARAMETER;
    }
    bool tags = false;
    for (const SMFieldDisposition &field : fields) {
        tags = tags || field.AttributeId.Is(TAGS_ATTRIBUTE_ID);
    }
    const size_t count = fields.size() + (tags ? 2 : 0);
    if (fields.empty() || count > record.AttributeCount) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Record disposition with %u field dispositions for %u attributes", unsigned(fields.size()),
                 unsigned(record.AttributeCount));
        return STATUS_QV_INVALID_CONTENT;
    }
    AttributeIndexes indexes;
    STATUS status = indexes.Allocate(count);
    for (size_t i = 0; QV_SUCCESS(status) && i < fields.size(); i++) {
        if (!FindAttributeIndex(record, fields[i].AttributeId.Get(), &indexes[i])) {
            status = STATUS_NOT_FOUND;
        }
    }
    if (QV_SUCCESS(status) && tags &&
        (!FindAttributeIndex(record, TAG_BITMAP_ATTRIBUTE_ID, &indexes[fields.size()]) ||
         !FindAttributeIndex(record, TAG_ARRAY_ATTRIBUTE_ID, &indexes[fields.size() + 1]))) {
        status = STATUS_NOT_FOUND;
    }
    if (status == STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Attribute not found in record: %!STATUS!", status);
    }
    if (QV_SUCCESS(status)) {
        status = WriteRecordValues(target, record, fields, indexes, uint32_t(count));
        // Whatever the write did, the record's tags are read afresh from now on.
        InvalidateCachedTags(target);
    }
    return status;
}
