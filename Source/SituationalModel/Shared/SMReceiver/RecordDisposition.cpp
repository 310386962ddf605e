/*
 * Carries out one record disposition on one record: a delete goes straight to the record, while
 * any other type builds a descriptor of attribute values and writes it in one go.
 * WriteRecordValues fills the descriptor from the record's current values, or starts with an empty
 * one when there is no record, ReadToWrite turns what was read into values to write, and
 * ApplyFieldDispositions then changes them in order. The field dispositions share that one
 * descriptor, so a later one sees what an earlier one left, and a failure in one means that
 * nothing is written. The cached tags for the key are dropped once a delete or write has been
 * tried.
 */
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

// An increment or decrement of an existing value accepts exactly this length, so wider attributes
// are refused.
constexpr uint32_t COUNTER_BYTES = sizeof(uint32_t);
// OR and AND need this length on both sides: the event's field and the stored value, if there is
// one.
constexpr uint32_t BITS_BYTES = sizeof(uint64_t);

// A descriptor whose buffers go with it.
class OwnedDescriptor {
public:
    explicit OwnedDescriptor(RecordDescriptor *descriptor = nullptr) : m_Descriptor(descriptor) {}
    // Frees on every way out of the owning scope, so the early returns of WriteRecordValues need
    // no clean-up of their own.
    ~OwnedDescriptor() { FreeRecordDescriptorAndBuffers(m_Descriptor); }
    // A copy would make two owners free the same descriptor and buffers.
    OwnedDescriptor(const OwnedDescriptor &) = delete;
    OwnedDescriptor &operator=(const OwnedDescriptor &) = delete;

    RecordDescriptor *Get() const { return m_Descriptor; }
    // Lets an allocating call store its result here. A descriptor already held would be
    // overwritten without being freed, so use it only on an empty owner.
    RecordDescriptor **Out() { return &m_Descriptor; }

private:
    RecordDescriptor *m_Descriptor;
};

// The slot's value becomes a private copy of the bytes (in its own buffer when that holds them).
STATUS SetSlot(RecordDescriptorEntry &slot, const void *data, uint32_t length)
{
    // The buffer is reused when the new value fits, and memmove allows for data that lies in that
    // same buffer. Length then shrinks with the value: a 16-byte slot set to 4 bytes counts as 4,
    // so a following 8-byte value gets a new buffer.
    if (slot.Buffer != nullptr && length <= slot.Length) {
        // An empty value may come with a null data pointer, which must not reach the copy
        // functions even for zero bytes.
        if (length != 0) {
            std::memmove(slot.Buffer, data, length);
        }
        slot = RecordDescriptorEntry{slot.Buffer, length, length, STATUS_SUCCESS};
        return STATUS_SUCCESS;
    }
    // The new buffer is allocated and filled before the old one is freed, so a failed allocation
    // leaves the slot with its old value.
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
    // The buffer decides, not the length: an attribute set to an empty value in its existing
    // buffer still counts as present. ReadToWrite takes the buffer away from attributes that were
    // read without a value.
    return slot.Buffer != nullptr;
}

// The key as the overflow lines print it: its first eight bytes, zero-extended when shorter.
uint64_t KeyForLog(const DispositionTarget &target)
{
    // A longer key is cut, so two 16-byte keys with the same first half print alike.
    uint64_t value = 0;
    std::memcpy(&value, target.Key, target.KeyLength < sizeof(value) ? target.KeyLength : sizeof(value));
    return value;
}

// Clearing stores zeros of the defined size and does not remove the attribute, so a later
// set-if-absent finds it present and leaves it alone. A 4-byte counter at 7 becomes 0, and the
// next increment makes it 1. Only a fixed attribute is accepted, since its definition gives the
// number of zeros.
STATUS ProcessClearDisposition(const AttributeDefinition &attribute, RecordDescriptorEntry &slot)
{
    if (attribute.Type != ATTRIBUTE_TYPE_FIXED) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Unsupported STM attribute type (%d)",
                 int(attribute.Type));
        return STATUS_INVALID_PARAMETER_1;
    }
    // An absent attribute passes this check and is created as zeros; only a stored value of
    // another length is refused.
    if (Present(slot) && slot.Length != attribute.Size) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Unsupported attribute length,required(%d) != actual(%d)", int(attribute.Size),
                 int(slot.Length));
        return STATUS_QV_SM_ATTRIBUTE_LENGTH;
    }
    // As in SetSlot, the old buffer is given up only once its replacement exists.
    void *zeros = AllocateAttributeBuffer(attribute.Size);
    if (zeros == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(zeros, 0, attribute.Size);
    FreePool(slot.Buffer, TAG_ATTRIBUTE_POOL_TAG);
    slot = RecordDescriptorEntry{zeros, attribute.Size, attribute.Size, STATUS_SUCCESS};
    return STATUS_SUCCESS;
}

// An absent counter is created with the value 1, as if it had been 0 before. An existing one is
// raised in place, so that path allocates nothing.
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
        // The buffer has the attribute's full size, so the bytes after the counter need a defined
        // value before they go into the record.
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
    // Copying in and out avoids any assumption about how the buffer is aligned for a u32.
    uint32_t value = 0;
    std::memcpy(&value, slot.Buffer, sizeof(value));
    // Adding one to 4294967295 would wrap to 0 and lose the count. The error ends the whole record
    // disposition before its write, so the stored record keeps its old values.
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

// Unlike an increment, this needs an existing value: an absent counter is an error and is not
// taken as 0. A counter that goes from 1 to 0 stays present with the value 0.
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
    // Taking one from 0 would wrap to 4294967295, so the slot is left as it is and the disposition
    // fails.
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

// An absent attribute counts as 0, so OR stores the event's bits and AND stores 0, and both create
// the attribute. With 12 stored and 10 in the event, OR gives 14 and AND gives 8.
STATUS ProcessBitwiseDisposition(bool orBits, const EventFieldBytes &value, RecordDescriptorEntry &slot)
{
    if (value.Length != BITS_BYTES) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Unsupported field length");
        return STATUS_QV_UNSUPPORTED_LENGTH;
    }
    // Checked before anything is copied, because the copy below takes a fixed eight bytes from the
    // slot.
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
    // An existing value has just the right length and is overwritten in its buffer, so only an
    // absent attribute needs an allocation that can fail.
    STATUS status = SetSlot(slot, &result, sizeof(result));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Attribute allocation failed:%!STATUS!", status);
    }
    return status;
}

// Chooses the change for an attribute other than the tags. Operations meant for tag collections,
// such as union, have no case here and end as failures in the default branch.
STATUS ProcessSimpleFieldDisposition(const DispositionTarget &target, uint8_t operation,
                                     const AttributeDefinition &attribute, const EventFieldBytes &value,
                                     RecordDescriptorEntry &slot)
{
    switch (operation) {
    case SM_OP_SET:
        return SetSlot(slot, value.Data, value.Length);
    case SM_OP_SET_IF_ABSENT:
        // Finding a value is a success without a change, so the remaining field dispositions still
        // run.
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
    // The texts are used as trace formats with the status as their one argument, so a new text
    // must take exactly that. The default also serves operations that ApplyCollectionOperation
    // turns down.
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
void MarkTagAttributesWritten(const SMRecordLayout &layout, RecordDescriptor *write)
{
    // The last two indexes of the layout are those of the tag attributes, so Count must be at
    // least 2 here; a smaller count would wrap the subtraction.
    for (uint32_t index : {layout.Indexes[layout.Count - 2], layout.Indexes[layout.Count - 1]}) {
        RecordDescriptorEntry &entry = write->Entries[index];
        // A second tag disposition fills its set from these same entries, so the value length has
        // to follow the length just written. An entry without a buffer reads as empty.
        entry.ValueLength = entry.Buffer != nullptr ? entry.Length : 0;
    }
}

// The record's tag set, changed by the operation with the event's collection, written back into
// the descriptor's tag attributes; unchanged (nothing written) where the operation says so.
STATUS ApplyCollectionOperation(const DispositionTarget &target, uint8_t operation,
                                const RecordDefinition &record, const SMRecordLayout &layout,
                                RecordDescriptor *write, ITagCollection *eventTags)
{
    // These two operations get a status of their own, which tells them apart from operations that
    // do not apply to tags at all.
    if (operation == SM_OP_UNSUPPORTED_7 || operation == SM_OP_UNSUPPORTED_9) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Unsupported collection disposition:%u",
                 unsigned(operation));
        return STATUS_NOT_IMPLEMENTED;
    }
    // OR, AND, increment and decrement on the tags attribute end here, before a tag set is
    // created.
    if (operation != SM_OP_SET && operation != SM_OP_SET_IF_ABSENT && operation != SM_OP_CLEAR &&
        operation != SM_OP_UNION && operation != SM_OP_REMOVE && operation != SM_OP_REMOVE_MATCH_GROUP) {
        return STATUS_UNSUCCESSFUL;
    }
    STATUS status = STATUS_SUCCESS;
    // These three combine the record's tags with the event's, so they need both. The other
    // operations go on even with a null collection.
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
    // From here on there is no return before the Release at the end: errors travel in status, and
    // each later step checks it first.
    ITagSet *set = nullptr;
    status = HostServices::CreateInstance(target.Owner, CLSID_TagSet, IID_ITagSet,
                                          reinterpret_cast<void **>(&set));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "TagSet creation failed :%!STATUS!", status);
        return status;
    }
    bool changes = true;
    // Only operations whose result depends on the current tags load them. Set and clear start from
    // the new, unfilled set, which is how the old tags disappear when it is written.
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
        // A record that already has tags turns off both the change and the write, and the call
        // still succeeds.
        changes = empty;
        if (empty) {
            set->Clear();
        }
    }
    if (QV_SUCCESS(status) && changes) {
        // Clear matches none of these branches, and neither does a set with a null collection. The
        // set then stays unfilled, and writing it leaves the record without tags.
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
        // RemoveByLimits has logged its own failure above, so what remains here can only come from
        // PopulateByCollection.
        if (QV_FAILED(status) && operation != SM_OP_REMOVE_MATCH_GROUP) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "PopulateByCollection failed :%!STATUS!", status);
        }
    }
    // The result goes into the shared descriptor, not into the record; WriteRecordValues writes it
    // later together with the other attributes.
    if (QV_SUCCESS(status) && changes) {
        if (QV_FAILED(status = set->WriteToRecordDescriptor(&record, write))) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "WriteToRecordDescriptor failed :%!STATUS!", status);
        }
        MarkTagAttributesWritten(layout, write);
    }
    set->Release();
    return status;
}

// Logs a failure under the operation's own text and again under the text shared with simple
// fields, then passes the status on unchanged.
STATUS ProcessCollectionFieldDisposition(const DispositionTarget &target, uint8_t operation,
                                         const RecordDefinition &record, const SMRecordLayout &layout,
                                         RecordDescriptor *write, ITagCollection *eventTags)
{
    STATUS status = ApplyCollectionOperation(target, operation, record, layout, write, eventTags);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, CollectionFailure(operation), status);
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Processing field disposition failed:%!STATUS!", status);
    }
    return status;
}

// Tells whether the field has to be read from the event at all. Clear, increment and decrement
// work without it, so an event that lacks the field does not stop them. A tag operation on a plain
// attribute, or OR and AND on the tags, also gives false and is then refused by the function that
// applies it.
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

// Field disposition i belongs to layout.Indexes[i], so both lists must be in the same order. The
// first failure ends the loop; what earlier fields changed exists only in the descriptor and is
// lost with it.
STATUS ApplyFieldDispositions(const DispositionTarget &target, const RecordDefinition &record,
                              const SMRecordLayout &layout, std::span<const SMFieldDisposition> fields,
                              RecordDescriptor *write)
{
    for (size_t i = 0; i < fields.size(); i++) {
        const SMFieldDisposition &field = fields[i];
        const GUID attributeId = field.AttributeId.Get();
        const uint32_t index = layout.Indexes[i];
        if (index == SM_NO_ATTRIBUTE) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                     "Attribute ID does not exist in the record definition!");
            return STATUS_UNSUCCESSFUL;
        }
        const bool tags = attributeId == TAGS_ATTRIBUTE_ID;
        const uint8_t operation = OperationOf(field);
        EventFieldBytes value;
        // Stands when the operation reads nothing from the event; a successful read replaces it
        // with the field's real type.
        value.FieldType = tags ? FIELD_TYPE_TAG_COLLECTION : 0;
        if (TakesEventData(tags, operation)) {
            STATUS status = ReadEventFieldBytes(target.Bus, target.Event, field.FieldId, &value);
            if (status == STATUS_NOT_FOUND) {
                // An absent optional field skips just this disposition and leaves its attribute as
                // it was. An absent required field fails the whole record disposition.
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
            // A tag set goes into the record's tag set only, and nothing else does.
            if (tags != (value.FieldType == FIELD_TYPE_TAG_COLLECTION)) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Unsupported field id %d", int(field.FieldId));
                return STATUS_UNSUCCESSFUL;
            }
        }
        STATUS status;
        if (tags) {
            ITagCollection *eventTags = nullptr;
            // The bytes of a collection field are the pointer itself, so it is copied out of them.
            // No reference is taken, so none is released here. For a clear, nothing was read and
            // the pointer stays null.
            if (value.Data != nullptr && value.FieldType == FIELD_TYPE_TAG_COLLECTION) {
                std::memcpy(&eventTags, value.Data, sizeof(eventTags));
            }
            status = ProcessCollectionFieldDisposition(target, operation, record, layout, write, eventTags);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                         "ProcessCollectionFieldDisposition failed:%!STATUS!", status);
            }
        } else {
            // The slot is passed by reference, so the change lands directly in the descriptor to
            // be written.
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

// The cache entry is found by collection, tags attribute and record key, so other records keep
// theirs. When no cache key can be made from these, nothing is dropped.
void InvalidateCachedTags(const DispositionTarget &target)
{
    SMCacheKey key;
    if (SMCache::MakeKey(target.CollectionGuid, TAGS_ATTRIBUTE_ID, target.Key, target.KeyLength, &key)) {
        SituationalModel::Cache().Invalidate(key);
    }
}

// The read values become the values to write: an attribute read without a value has none, and
// the index is the key. Only the listed attributes were read.
STATUS ReadToWrite(const DispositionTarget &target, const SMRecordLayout &layout,
                   RecordDescriptor *descriptor)
{
    // Length becomes the length of the value, not of the buffer: 20 bytes read into a 64-byte
    // buffer give an entry of 20. The indexes are used unchecked, so the layout must have been
    // found complete before. An index listed twice does no harm, since the second pass changes
    // nothing.
    for (uint32_t i = 0; i < layout.Count; i++) {
        RecordDescriptorEntry &entry = descriptor->Entries[layout.Indexes[i]];
        if (entry.Buffer != nullptr && (QV_FAILED(entry.Status) || entry.ValueLength == 0)) {
            FreePool(entry.Buffer, TAG_ATTRIBUTE_POOL_TAG);
            // Without this the descriptor's owner would free the buffer a second time, and Present
            // would report a value.
            entry.Buffer = nullptr;
        }
        entry = RecordDescriptorEntry{entry.Buffer, entry.Buffer != nullptr ? entry.ValueLength : 0,
                                      entry.Buffer != nullptr ? entry.ValueLength : 0, STATUS_SUCCESS};
    }
    // Set after the loop, so the key stands even if entry 0 is among the listed attributes. It is
    // a copy, so freeing the descriptor does not touch the caller's key.
    return SetSlot(descriptor->Entries[0], target.Key, target.KeyLength);
}

// Reads, changes and writes the record as one unit. The caller has to guard the key meanwhile, or
// a change made between the read and the write would be lost.
STATUS WriteRecordValues(const DispositionTarget &target, const RecordDefinition &record,
                         const SMRecordLayout &layout, std::span<const SMFieldDisposition> fields)
{
    OwnedDescriptor write;
    STATUS status;
    // An existing record supplies the values of the listed attributes only. A new one starts from
    // an empty descriptor, so an increment there gives 1 and a decrement fails.
    if (target.Record != nullptr) {
        status = GetReadDescriptorForRecord(record, target.Record, write.Out(), layout.Indexes, layout.Count);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Could not obtain a read descriptor for record.");
            return status;
        }
    } else if ((*write.Out() = AllocateRecordDescriptor(record.AttributeCount)) == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Failed to allocate record descriptor with %lu attributes",
                 (unsigned long)record.AttributeCount);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (QV_FAILED(status = ReadToWrite(target, layout, write.Get()))) {
        return status;
    }
    status = ApplyFieldDispositions(target, record, layout, fields, write.Get());
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 target.Record != nullptr ? "Failed to apply field disposition:0x%08x"
                                          : "Failed to apply field disposition:  0x%08x",
                 unsigned(status));
        return status;
    }
    // An existing record is written through its own object; otherwise the collection stores the
    // descriptor as a new record under the key in entry 0.
    if (target.Record != nullptr) {
        if (QV_FAILED(status = target.Record->Write(write.Get()))) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Record->Write failed with status %08x",
                     unsigned(status));
        }
    } else if (QV_FAILED(status = target.Collection->WriteRecord(write.Get(), nullptr))) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Collection->WriteRecord failed with status %08x",
                 unsigned(status));
    }
    return status;
}

} // namespace

STATUS ApplyRecordDisposition(const DispositionTarget &target, uint16_t type, const SMRecordLayout &layout,
                              std::span<const SMFieldDisposition> fields)
{
    // Handled first because a delete needs neither field dispositions nor a layout. Deleting a
    // record that does not exist is a success.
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
    // A plain update never creates a record; the types that pass this point with no record do.
    if (type == SM_RECORD_UPDATE && target.Record == nullptr) {
        return STATUS_QV_SM_NO_RECORD;
    }
    const RecordDefinition &record = *target.Collection->GetCollectionDefinition()->Record;
    // These two types demand a collection whose index is unique, and are refused before anything
    // is read.
    if ((type == SM_RECORD_UNIQUE_UPSERT || type == SM_RECORD_UNIQUE_UPSERT_OTHER) &&
        record.UniqueIndex == 0) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Cannot apply an update disposition to collections with non-unique index");
        return STATUS_INVALID_PARAMETER;
    }
    // A disposition without fields would write nothing new, and a layout with more entries than
    // the record has attributes cannot belong to it.
    if (fields.empty() || layout.Count > record.AttributeCount) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                 "Record disposition with %u field dispositions for %u attributes", unsigned(fields.size()),
                 unsigned(record.AttributeCount));
        return STATUS_QV_INVALID_CONTENT;
    }
    // The positions were found once for this configuration's record of the collection.
    if (!layout.Complete || layout.Record != &record) {
        // The definitions are compared by address: positions found for another one would select
        // the wrong entries in this descriptor.
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Attribute not found in record: %!STATUS!",
                 STATUS_NOT_FOUND);
        return STATUS_NOT_FOUND;
    }
    // The cache is dropped after the write, because a read between the two steps could otherwise
    // put the old tags back.
    STATUS status = WriteRecordValues(target, record, layout, fields);
    // Whatever the write did, the record's tags are read afresh from now on.
    InvalidateCachedTags(target);
    return status;
}

void ApplyAndReleaseRecord(DispositionTarget &target, uint16_t type, const SMRecordLayout &layout,
                           std::span<const SMFieldDisposition> fields)
{
    STATUS status = ApplyRecordDisposition(target, type, layout, fields);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "ApplyRecordDisposition failed: %!STATUS!", status);
    }
    // The record reference is given up here on success and failure alike. Clearing the pointer
    // keeps the caller from using or releasing it again.
    if (target.Record != nullptr) {
        target.Record->Release();
        target.Record = nullptr;
    }
}
