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
inline constexpr uint32_t POOL_TAG_PROTOBUF = PoolTag("QVpb");

// The tag set that gathers the values of one collection field.
struct CollectionSlot {
    uint32_t FieldId;
    ITagSet *Set;
};

// Everything one message's decoding holds, released on every path.
class Decoding {
public:
    Decoding(IEventBus *bus, uint32_t eventId) : m_Bus(bus), m_EventId(eventId) {}
    ~Decoding();
    Decoding(const Decoding &) = delete;
    Decoding &operator=(const Decoding &) = delete;

    STATUS Prepare();
    STATUS ReadFields(const uint8_t *bytes, uint32_t length);
    STATUS Complete(IEvent **event);

private:
    STATUS ReadOneField(const uint8_t *bytes, uint32_t length, uint32_t *bytesRead);
    STATUS ReadCollectionField(uint32_t fieldId, uint32_t wireType, const uint8_t *bytes, uint32_t length,
                               uint32_t *bytesRead);

    IEventBus *m_Bus;
    uint32_t m_EventId;
    uint16_t m_FieldCount = 0;
    const EventFieldEntry *m_Fields = nullptr;
    IPopulateEvent *m_Populate = nullptr;
    CollectionSlot *m_Collections = nullptr;
    uint32_t m_CollectionCount = 0;
};

Decoding::~Decoding()
{
    for (uint32_t i = 0; i < m_CollectionCount; i++) {
        if (m_Collections[i].Set != nullptr) {
            m_Collections[i].Set->Release();
        }
    }
    if (m_Collections != nullptr) {
        FreePool(m_Collections, POOL_TAG_PROTOBUF);
    }
    if (m_Populate != nullptr) {
        m_Populate->Release();
    }
}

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
        m_Populate = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not create populate event: %!STATUS!", status);
        return status;
    }
    status = m_Populate->SetEventType(m_EventId, m_Bus);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not set event type: %!STATUS!", status);
        return status;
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
        if (data->FieldType & FIELD_TYPE_COLLECTION) {
            collections++;
        }
    }
    if (collections == 0) {
        return STATUS_SUCCESS;
    }
    m_Collections = static_cast<CollectionSlot *>(
        AllocatePool(PagedPool, sizeof(CollectionSlot) * collections, POOL_TAG_PROTOBUF));
    if (m_Collections == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not allocate collectionList");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (uint16_t i = 0; i < m_FieldCount; i++) {
        const FIELD_DATA *data = m_Bus->GetFieldData(m_Fields[i].FieldId);
        if ((data->FieldType & FIELD_TYPE_COLLECTION) == 0) {
            continue;
        }
        CollectionSlot &slot = m_Collections[m_CollectionCount];
        slot = {m_Fields[i].FieldId, nullptr};
        status = HostServices::CreateInstance(owner, CLSID_TagSet, IID_ITagSet,
                                              reinterpret_cast<void **>(&slot.Set));
        if (QV_FAILED(status)) {
            slot.Set = nullptr;
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Failed to create TagSet: %!STATUS!", status);
            return status;
        }
        m_CollectionCount++;
    }
    return STATUS_SUCCESS;
}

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
    uint64_t number;
    uint32_t wireType;
    uint32_t tagBytes;
    STATUS status = PbReadTag(bytes, length, &number, &wireType, &tagBytes);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Error reading tag: %!STATUS!", status);
        return status;
    }
    const EventFieldEntry *entry = nullptr;
    for (uint16_t i = 0; i < m_FieldCount; i++) {
        if (m_Fields[i].ProtobufNumber == number) {
            entry = &m_Fields[i];
            break;
        }
    }
    if (entry == nullptr) {
        PbTraceFieldNotFound(m_EventId, number);
        return STATUS_DATA_ERROR;
    }
    const FIELD_DATA *data = m_Bus->GetFieldData(entry->FieldId);
    if (data == nullptr) {
        PbTraceFieldNotInManifest(number);
        return STATUS_QV_UNSUPPORTED_LENGTH;
    }
    if (data->WireType != wireType) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF,
                 "WireType and fieldData->WireType mismatch, malformed protobuf event");
        return STATUS_DATA_ERROR;
    }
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
    if (event == nullptr || bus == nullptr || (bytes == nullptr && length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    *event = nullptr;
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
