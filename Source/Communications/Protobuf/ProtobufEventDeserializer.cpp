#include "ProtobufEventDeserializer.h"

#include <span>

#include "ConfigBlob.h"
#include "EventFieldKind.h"
#include "HostServices.h"
#include "ITagSet.h"
#include "ProtobufWire.h"
#include "Rtl.h"
#include "SafeInt.h"
#include "Trace.h"

namespace {
inline constexpr uint32_t POOL_TAG_PROTOBUF = PoolTag("QVpb");

// The value of an empty text: no block of its own.
WCHAR g_EmptyText[1] = {0};
// Texts up to this many units less one are converted without an allocation.
constexpr size_t TEXT_ROOM_UNITS = 512;

// The tag set that gathers the values of one collection field.
struct CollectionSlot {
    uint32_t FieldId;
    ITagSet *Set;
};

// Types of up to this many fields (every type but the largest few) and this many collection
// fields keep their look-up tables inside the decoding, longer ones in blocks from the pool.
constexpr uint32_t INLINE_FIELDS = 64;
constexpr uint32_t INLINE_COLLECTIONS = 4;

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
    STATUS PrepareCollections(uint32_t collections, ComponentContext *owner);
    // The position of the type's field with this protobuf number, or m_FieldCount.
    uint16_t FindField(uint64_t number);
    STATUS ReadOneField(const uint8_t *bytes, uint32_t length, uint32_t *bytesRead);
    STATUS ReadField(uint32_t fieldId, uint16_t fieldType, uint32_t wireType, const uint8_t *bytes,
                     uint32_t length, uint32_t *bytesRead);
    STATUS ReadCollectionField(uint32_t fieldId, uint32_t wireType, const uint8_t *bytes, uint32_t length,
                               uint32_t *bytesRead);
    STATUS SetValue(uint32_t fieldId, const void *value);

    IEventBus *m_Bus;
    uint32_t m_EventId;
    uint16_t m_FieldCount = 0;
    const EventFieldEntry *m_Fields = nullptr;
    // The bus's data of each field of the type, by position.
    const FIELD_DATA **m_FieldData = m_InlineFieldData;
    const FIELD_DATA *m_InlineFieldData[INLINE_FIELDS];
    // Numbers that rise with the position are unique: the search for one may start anywhere.
    bool m_NumbersRise = true;
    // Where the next search starts: writers list the fields in the type's order.
    uint16_t m_NextField = 0;
    IPopulateEvent *m_Populate = nullptr;
    CollectionSlot *m_Collections = m_InlineCollections;
    CollectionSlot m_InlineCollections[INLINE_COLLECTIONS];
    uint32_t m_CollectionCount = 0;
};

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
    if (m_FieldCount > INLINE_FIELDS) {
        m_FieldData = static_cast<const FIELD_DATA **>(
            AllocatePool(PagedPool, sizeof(FIELD_DATA *) * m_FieldCount, POOL_TAG_PROTOBUF));
        if (m_FieldData == nullptr) {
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
        if (i > 0 && m_Fields[i].ProtobufNumber <= m_Fields[i - 1].ProtobufNumber) {
            m_NumbersRise = false;
        }
    }
    return collections == 0 ? STATUS_SUCCESS : PrepareCollections(collections, owner);
}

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
        m_CollectionCount++;
    }
    return STATUS_SUCCESS;
}

uint16_t Decoding::FindField(uint64_t number)
{
    const uint16_t start = m_NumbersRise && m_NextField < m_FieldCount ? m_NextField : 0;
    for (uint32_t n = 0; n < m_FieldCount; n++) {
        uint32_t i = start + n;
        i = i < m_FieldCount ? i : i - m_FieldCount;
        if (m_Fields[i].ProtobufNumber == number) {
            m_NextField = uint16_t(i + 1);
            return uint16_t(i);
        }
    }
    return m_FieldCount;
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
    // Tags of field numbers below 16 take one byte: read here without the call.
    uint64_t tag = bytes[0];
    uint32_t tagBytes = 1;
    STATUS status = tag < 0x80 ? STATUS_SUCCESS : PbReadVarint(bytes, length, 64, &tag, &tagBytes);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Error reading tag: %!STATUS!", status);
        return status;
    }
    uint64_t number = tag >> 3;
    uint32_t wireType = uint32_t(tag & 7);
    const uint16_t position = FindField(number);
    if (position == m_FieldCount) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Field read from stream not found.  event:%08x pbTag: %llu",
                 m_EventId, number);
        return STATUS_DATA_ERROR;
    }
    const EventFieldEntry *entry = &m_Fields[position];
    const FIELD_DATA *data = m_FieldData[position];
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
        status = ReadField(entry->FieldId, data->FieldType, wireType, bytes + tagBytes, length - tagBytes,
                           &valueBytes);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not read field: %!STATUS!", status);
            return status;
        }
    }
    *bytesRead = tagBytes + valueBytes;
    return STATUS_SUCCESS;
}

// UTF-8 text as UTF-16, *bytes long: in the caller's room when it fits, else in a new block
// (FreeText frees it). Text that is not UTF-8 keeps what precedes the fault; a zero byte ends the
// text.
STATUS ConvertText(PbFieldKind kind, const uint8_t *utf8, uint32_t utf8Length, std::span<WCHAR> room,
                   WCHAR **text, ULONG *bytes)
{
    auto source = reinterpret_cast<const char *>(utf8);
    *text = g_EmptyText;
    *bytes = 0;
    // Each byte gives at most one unit: a text shorter than the room is converted into it at once
    // (with room for the ending zero), a longer one is measured first.
    const bool fits = utf8Length < room.size();
    WCHAR *block = fits ? room.data() : nullptr;
    STATUS status = utf8Length == 0 ? STATUS_SUCCESS
                                    : RtlUTF8ToUnicodeN(block, fits ? ULONG(room.size_bytes()) : 0, bytes,
                                                        source, utf8Length);
    bool partial = status == STATUS_UNSUCCESSFUL;
    if (QV_FAILED(status) && !partial) {
        return status;
    }
    if (kind == PbFieldKind::String && *bytes >= 0xFFFF) {
        return STATUS_QV_OPERAND_LENGTHS_DIFFER;
    }
    if (*bytes != 0) {
        if (!fits) {
            // One unit more, so the conversion has room to end the text with a zero.
            block = room.data();
            if (*bytes + sizeof(WCHAR) > room.size_bytes()) {
                block =
                    static_cast<WCHAR *>(AllocatePool(PagedPool, *bytes + sizeof(WCHAR), POOL_TAG_PROTOBUF));
                if (block == nullptr) {
                    *bytes = 0;
                    return STATUS_INSUFFICIENT_RESOURCES;
                }
            }
            RtlUTF8ToUnicodeN(block, *bytes + sizeof(WCHAR), bytes, source, utf8Length);
        }
        block[*bytes / sizeof(WCHAR)] = 0;
        if (*bytes != 0 && block[*bytes / sizeof(WCHAR) - 1] == 0) {
            *bytes -= sizeof(WCHAR);
        }
        *text = block;
    }
    // Also when nothing precedes the first character that could not be converted.
    if (partial) {
        QV_TRACE(TRACE_WARNING, FAC_PROTOBUF, "Some characters were not converted to UTF-16: '%S'", *text);
    }
    return STATUS_SUCCESS;
}

void FreeText(WCHAR *text, std::span<WCHAR> room)
{
    if (text != g_EmptyText && text != room.data()) {
        FreePool(text, POOL_TAG_PROTOBUF);
    }
}

STATUS Decoding::SetValue(uint32_t fieldId, const void *value)
{
    STATUS status = m_Populate->SetFieldData(fieldId, value);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Field not set in protobufEvent: %08x", status);
    }
    return status;
}

STATUS Decoding::ReadField(uint32_t fieldId, uint16_t fieldType, uint32_t wireType, const uint8_t *bytes,
                           uint32_t length, uint32_t *bytesRead)
{
    PbFieldKind kind = PbKindOf(fieldType);
    if (wireType != WIRE_LENGTH_DELIMITED && kind != PbFieldKind::Scalar &&
        (wireType == WIRE_VARINT || wireType == WIRE_FIXED64 || wireType == WIRE_FIXED32)) {
        // A number for a field whose value is text or bytes: nothing sensible to store.
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Unsupported Type read: 0x%08x", uint32_t(fieldType));
        return STATUS_NOT_SUPPORTED;
    }
    uint64_t scalar = 0;
    STATUS status;
    switch (wireType) {
    case WIRE_VARINT:
        status = PbReadVarint(bytes, length, 64, &scalar, bytesRead);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Error reading varint: %08x", status);
            return status;
        }
        break;
    case WIRE_FIXED64:
        status = PbReadFixed64(bytes, length, &scalar, bytesRead);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Error reading varint: %08x", status);
            return status;
        }
        break;
    case WIRE_FIXED32: {
        uint32_t value;
        status = PbReadFixed32(bytes, length, &value, bytesRead);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Error reading fixed32: %08x", status);
            return status;
        }
        scalar = value;
        break;
    }
    case WIRE_LENGTH_DELIMITED: {
        const uint8_t *data;
        uint32_t dataLength;
        status = PbReadLengthDelimited(bytes, length, &data, &dataLength, bytesRead);
        if (kind == PbFieldKind::String || kind == PbFieldKind::LargeString) {
            // The event keeps a copy: a text that fits is converted on the stack.
            WCHAR room[TEXT_ROOM_UNITS];
            WCHAR *text = nullptr;
            ULONG textBytes = 0;
            if (QV_SUCCESS(status)) {
                status = ConvertText(kind, data, dataLength, room, &text, &textBytes);
            }
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_PROTOBUF,
                         kind == PbFieldKind::String ? "Error reading string: %08x"
                                                     : "Error reading large string: %08x",
                         status);
                return status;
            }
            UNICODE_STRING string = {USHORT(textBytes), USHORT(textBytes), text};
            FieldBuffer large = {textBytes, text};
            status = kind == PbFieldKind::String ? SetValue(fieldId, &string) : SetValue(fieldId, &large);
            FreeText(text, room);
            return status;
        }
        if (kind != PbFieldKind::Buffer) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Unsupported Type read: 0x%08x", uint32_t(fieldType));
            return STATUS_NOT_SUPPORTED;
        }
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Error reading byte array: %08x", status);
            return status;
        }
        // The event keeps a copy of the bytes.
        FieldBuffer buffer = {dataLength, data};
        return SetValue(fieldId, &buffer);
    }
    default:
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Invalid WireType: %d", wireType);
        return STATUS_DATA_ERROR;
    }
    // The event takes as many low bytes as the field's type has.
    return SetValue(fieldId, &scalar);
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
