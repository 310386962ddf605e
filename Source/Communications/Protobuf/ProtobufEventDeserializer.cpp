/*
 * Decodes one protobuf message into an event, driven by the field list that the event bus keeps
 * for the event type. EventDeserialize puts a Decoding on the stack and runs Prepare, ReadFields
 * and Complete in that order, stopping at the first failure. Prepare builds the look-up tables and
 * the object that collects the values. ReadFields then hands plain values straight to that object,
 * while the tags of collection fields gather in one tag set per field until Complete turns them
 * into collections and finishes the event. The Decoding's destructor gives back whatever had been
 * acquired, whichever stage was reached.
 */
#include "ProtobufEventDeserializer.h"

#include "ConfigBlob.h"
#include "HostServices.h"
#include "ITagSet.h"
#include "ProtobufValueReader.h"
#include "ProtobufWire.h"
#include "Rtl.h"
#include "SafeInt.h"
#include "Trace.h"

namespace {
// Blocks are allocated and freed under this same tag; the two have to agree.
inline constexpr uint32_t POOL_TAG_PROTOBUF = PoolTag("QVpb");

// The tag set that gathers the values of one collection field.
struct CollectionSlot {
    // A slot that m_CollectionCount covers owns one reference on its set, which the destructor
    // releases.
    uint32_t FieldId;
    ITagSet *Set;
};

// Types of up to this many fields (every type but the largest few) and this many collection
// fields keep their look-up tables inside the decoding, longer ones in blocks from the pool.
constexpr uint32_t INLINE_FIELDS = 64;
// Four collection fields still fit inside the object and a fifth moves the slots to the pool, just
// as the 65th field does for the field data.
constexpr uint32_t INLINE_COLLECTIONS = 4;

// Everything one message's decoding holds, released on every path.
class Decoding {
public:
    Decoding(IEventBus *bus, uint32_t eventId) : m_Bus(bus), m_EventId(eventId) {}
    ~Decoding();
    // A copy would release the same references and blocks a second time, and its table pointers
    // would still lead into the first object's inline arrays.
    Decoding(const Decoding &) = delete;
    Decoding &operator=(const Decoding &) = delete;

    STATUS Prepare();
    // Needs a Prepare that succeeded, since it relies on the tables and on m_Populate.
    STATUS ReadFields(const uint8_t *bytes, uint32_t length);
    STATUS Complete(IEvent **event);

private:
    STATUS PrepareCollections(uint32_t collections, ComponentContext *owner);
    // The position of the type's field with this protobuf number, or m_FieldCount.
    uint16_t FindField(uint64_t number);
    // The length must be at least 1, as the first byte is read without a check; the loop in
    // ReadFields sees to that.
    STATUS ReadOneField(const uint8_t *bytes, uint32_t length, uint32_t *bytesRead);
    STATUS ReadCollectionField(uint32_t fieldId, uint32_t wireType, const uint8_t *bytes, uint32_t length,
                               uint32_t *bytesRead);

    IEventBus *m_Bus;
    uint32_t m_EventId;
    uint16_t m_FieldCount = 0;
    const EventFieldEntry *m_Fields = nullptr;
    // The bus's data of each field of the type, by position.
    const FIELD_DATA **m_FieldData = m_InlineFieldData;
    // Left uninitialised: an entry means something only after Prepare has reached its position.
    const FIELD_DATA *m_InlineFieldData[INLINE_FIELDS];
    // Numbers that rise with the position are unique: the search for one may start anywhere.
    bool m_NumbersRise = true;
    // Where the next search starts: writers list the fields in the type's order.
    uint16_t m_NextField = 0;
    IPopulateEvent *m_Populate = nullptr;
    CollectionSlot *m_Collections = m_InlineCollections;
    CollectionSlot m_InlineCollections[INLINE_COLLECTIONS];
    // Counts the slots whose set has really been created, not those reserved, so that the
    // destructor touches no others.
    uint32_t m_CollectionCount = 0;
};

// Works after any stage. Comparing the table pointers with the inline arrays tells whether there
// is a pool block to free, and the sets are released before the block that lists them.
Decoding::~Decoding()
{
    for (uint32_t i = 0; i < m_CollectionCount; i++) {
        m_Collections[i].Set->Release();
    }
    if (m_Collections != m_InlineCollections) {
        FreePool(m_Collections, POOL_TAG_PROTOBUF);
    }
    if (m_FieldData != m_InlineFieldData) {
        FreePool(m_FieldData, POOL_TAG_PROTOBUF);
    }
    if (m_Populate != nullptr) {
        m_Populate->Release();
    }
}

// Collects what the later stages need. A type with a field that the bus has no data for is refused
// here, even if the message would not use that field.
STATUS Decoding::Prepare()
{
    STATUS status = m_Bus->GetEventTypeData(m_EventId, &m_FieldCount, &m_Fields);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Couldn't get event field data for %d: %!STATUS!", m_EventId,
                 status);
        return status;
    }
    auto owner = static_cast<ComponentContext *>(m_Bus->GetOwner());
    status = HostServices::CreateInstance(owner, CLSID_PopulateEvent, IID_IPopulateEvent,
                                          reinterpret_cast<void **>(&m_Populate));
    if (QV_FAILED(status)) {
        // Whatever the failed call may have left in the pointer is dropped, so the destructor does
        // not release it.
        m_Populate = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not create populate event: %!STATUS!", status);
        return status;
    }
    status = m_Populate->SetEventType(m_EventId, m_Bus);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not set event type: %!STATUS!", status);
        return status;
    }
    if (m_FieldCount > INLINE_FIELDS) {
        m_FieldData = static_cast<const FIELD_DATA **>(
            AllocatePool(PagedPool, sizeof(FIELD_DATA *) * m_FieldCount, POOL_TAG_PROTOBUF));
        if (m_FieldData == nullptr) {
            // The pointer goes back to the inline array, because the destructor takes any other
            // value for a block to be freed.
            m_FieldData = m_InlineFieldData;
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not allocate the field data of %u fields",
                     unsigned(m_FieldCount));
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    uint32_t collections = 0;
    for (uint16_t i = 0; i < m_FieldCount; i++) {
        const FIELD_DATA *data = m_Bus->GetFieldData(m_Fields[i].FieldId);
        if (data == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF,
                     "EventBus cannot find field data for field %04x in this event",
                     uint32_t(m_Fields[i].FieldId));
            return STATUS_QV_INVALID_CONTENT;
        }
        m_FieldData[i] = data;
        if (data->FieldType & FIELD_TYPE_COLLECTION) {
            collections++;
        }
        // Numbers 1, 2, 5 keep the flag; 1, 5, 2 and 2, 2 clear it. With a number listed twice, a
        // search from the middle could find the second entry instead of the first.
        if (i > 0 && m_Fields[i].ProtobufNumber <= m_Fields[i - 1].ProtobufNumber) {
            m_NumbersRise = false;
        }
    }
    return collections == 0 ? STATUS_SUCCESS : PrepareCollections(collections, owner);
}

// Creates one tag set per collection field, in the type's order. It reads m_FieldData, so the loop
// in Prepare must have filled that table first. The caller counted with the same flag test used
// here, so the slots suffice.
STATUS Decoding::PrepareCollections(uint32_t collections, ComponentContext *owner)
{
    if (collections > INLINE_COLLECTIONS) {
        m_Collections = static_cast<CollectionSlot *>(
            AllocatePool(PagedPool, sizeof(CollectionSlot) * collections, POOL_TAG_PROTOBUF));
        if (m_Collections == nullptr) {
            m_Collections = m_InlineCollections;
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not allocate collectionList");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    for (uint16_t i = 0; i < m_FieldCount; i++) {
        if ((m_FieldData[i]->FieldType & FIELD_TYPE_COLLECTION) == 0) {
            continue;
        }
        CollectionSlot &slot = m_Collections[m_CollectionCount];
        slot = {m_Fields[i].FieldId, nullptr};
        STATUS status = HostServices::CreateInstance(owner, CLSID_TagSet, IID_ITagSet,
                                                     reinterpret_cast<void **>(&slot.Set));
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Failed to create TagSet: %!STATUS!", status);
            return status;
        }
        // Raised only after the set exists: a slot whose creation failed stays outside the count
        // and is not released.
        m_CollectionCount++;
    }
    return STATUS_SUCCESS;
}

// Tries the position behind the last match first, then goes round the list once. With five fields
// and m_NextField at 3 the order is 3, 4, 0, 1, 2, so a message in the type's order finds each new
// field at the first try. If the numbers do not rise, the search starts at 0 and the first entry
// with the number wins.
uint16_t Decoding::FindField(uint64_t number)
{
    const uint16_t start = m_NumbersRise && m_NextField < m_FieldCount ? m_NextField : 0;
    for (uint32_t n = 0; n < m_FieldCount; n++) {
        // The sum is kept in 32 bits so that it cannot wrap at 65536. It stays below twice the
        // field count, so one subtraction brings it back into the list.
        uint32_t i = start + n;
        i = i < m_FieldCount ? i : i - m_FieldCount;
        if (m_Fields[i].ProtobufNumber == number) {
            m_NextField = uint16_t(i + 1);
            return uint16_t(i);
        }
    }
    return m_FieldCount;
}

// Reads tag and value pairs until no byte is left. An empty message skips the loop and succeeds,
// which is why its pointer may be null.
STATUS Decoding::ReadFields(const uint8_t *bytes, uint32_t length)
{
    const uint8_t *at = bytes;
    uint32_t remaining = length;
    while (remaining != 0) {
        uint32_t bytesRead = 0;
        STATUS status = ReadOneField(at, remaining, &bytesRead);
        if (QV_FAILED(status)) {
            return status;
        }
        // Fails instead of wrapping when a field claims more bytes than remain; a wrapped
        // remainder would send the loop far past the message.
        status = RtlULongSub(remaining, bytesRead, &remaining);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not subtract bytesRead from remainingLength: %08x",
                     status);
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not update buffer data: %!STATUS!", status);
            return status;
        }
        at += bytesRead;
    }
    return STATUS_SUCCESS;
}

// One tag and its value; *bytesRead covers both.
STATUS Decoding::ReadOneField(const uint8_t *bytes, uint32_t length, uint32_t *bytesRead)
{
    // Tags of field numbers below 16 take one byte: read here without the call.
    uint64_t number = bytes[0] >> 3;
    // The low three bits are the wire type and the rest is the number: 0x0A is field 1 with wire
    // type 2. A first byte of 0x80 or more announces further tag bytes, and PbReadTag then
    // supplies all three values anew.
    uint32_t wireType = bytes[0] & 7;
    uint32_t tagBytes = 1;
    STATUS status =
        bytes[0] < 0x80 ? STATUS_SUCCESS : PbReadTag(bytes, length, &number, &wireType, &tagBytes);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Error reading tag: %!STATUS!", status);
        return status;
    }
    const uint16_t position = FindField(number);
    if (position == m_FieldCount) {
        PbTraceFieldNotFound(m_EventId, number);
        return STATUS_DATA_ERROR;
    }
    const EventFieldEntry *entry = &m_Fields[position];
    const FIELD_DATA *data = m_FieldData[position];
    // Checked before the value is read, because the wire type decides how many bytes belong to the
    // value.
    if (data->WireType != wireType) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF,
                 "WireType and fieldData->WireType mismatch, malformed protobuf event");
        return STATUS_DATA_ERROR;
    }
    // Counts the value alone; the tag's bytes are added at the end so that the caller can step
    // over both.
    uint32_t valueBytes = 0;
    if (data->FieldType & FIELD_TYPE_COLLECTION) {
        status =
            ReadCollectionField(entry->FieldId, wireType, bytes + tagBytes, length - tagBytes, &valueBytes);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not read collection field: %!STATUS!", status);
            return status;
        }
    } else {
        status = PbReadFieldValue(m_Populate, entry->FieldId, data->FieldType, wireType, bytes + tagBytes,
                                  length - tagBytes, &valueBytes);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not read field: %!STATUS!", status);
            return status;
        }
    }
    *bytesRead = tagBytes + valueBytes;
    return STATUS_SUCCESS;
}

// Reads one tag and adds it to the set of its field. A collection arrives as a run of fields with
// the same number, so this runs once per tag.
STATUS Decoding::ReadCollectionField(uint32_t fieldId, uint32_t wireType, const uint8_t *bytes,
                                     uint32_t length, uint32_t *bytesRead)
{
    if (wireType != WIRE_FIXED64) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "received unsupported collection wiretype: %d", wireType);
        return STATUS_NOT_SUPPORTED;
    }
    TagValue tag;
    STATUS status = PbReadFixed64(bytes, length, &tag, bytesRead);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Error reading 64bit: %08x", status);
        return status;
    }
    for (uint32_t i = 0; i < m_CollectionCount; i++) {
        if (m_Collections[i].FieldId == fieldId) {
            // The set takes an array of pointers to tags, here an array of one.
            const TagValue *tags[1] = {&tag};
            status = m_Collections[i].Set->PopulateByArray(tags, 1);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not populate tagset from read value: %!STATUS!",
                         status);
            }
            return status;
        }
    }
    QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Field not found in colleciton list!");
    return STATUS_QV_MISSING_EVENT_FIELDS;
}

// Has to run after the last field has been read, since a later tag could no longer reach its
// collection. The loop covers the slots of all collection fields, including those for which the
// message held no tag.
STATUS Decoding::Complete(IEvent **event)
{
    for (uint32_t i = 0; i < m_CollectionCount; i++) {
        ITagCollection *collection = nullptr;
        STATUS status = m_Collections[i].Set->ProduceTagCollection(false, &collection);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not produce Tag Collection: %!STATUS!", status);
            return status;
        }
        // The event takes its own reference on the collection.
        status = m_Populate->SetFieldData(m_Collections[i].FieldId, &collection);
        // Our own reference is dropped before the status is looked at, so it goes on success and
        // on failure alike.
        collection->Release();
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not set collection field: %!STATUS!", status);
            return status;
        }
    }
    STATUS status = m_Populate->EventCompleted(event);
    if (QV_FAILED(status)) {
        *event = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not complete event: %!STATUS!", status);
    }
    return status;
}
} // namespace

STATUS EventDeserialize(IEventBus *bus, uint32_t eventId, const uint8_t *bytes, size_t length, IEvent **event)
{
    // A null pointer is accepted for the bytes only together with a length of 0.
    if (event == nullptr || bus == nullptr || (bytes == nullptr && length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    *event = nullptr;
    // The decoding counts in 32 bits; without this check the cast below would cut a longer length
    // short and decode just a part of the message.
    if (length > 0xFFFFFFFFu) {
        return STATUS_INTEGER_OVERFLOW;
    }
    Decoding decoding(bus, eventId);
    STATUS status = decoding.Prepare();
    if (QV_SUCCESS(status)) {
        status = decoding.ReadFields(bytes, uint32_t(length));
    }
    if (QV_SUCCESS(status)) {
        status = decoding.Complete(event);
    }
    return status;
}
