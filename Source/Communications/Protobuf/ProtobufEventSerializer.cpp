/*
 * Encodes an event's fields as a protobuf message in the caller's buffer, in two passes over the
 * type's field list. EventSerialize first checks that the type can be encoded at all, then
 * GetSerializedSize sends the fields through a writer without a buffer to learn how much room they
 * may need, and EventSerializeHelper sends them through a writer on the real buffer. Both passes
 * share FieldWalk, LoadField and WriteField, so a value is sized by the same code that writes it.
 * They differ over absent fields and the tree id, where the size pass counts at least as much as
 * the write pass uses.
 */
#include "ProtobufEventSerializer.h"

#include "ConfigBlob.h"
#include "EventFieldKind.h"
#include "ITagSet.h"
#include "ProtobufWire.h"
#include "Rtl.h"
#include "SafeInt.h"
#include "Trace.h"
#include "UidState.h"

namespace {
// One field of the event as the encoding sees it.
struct FieldValue {
    // A FieldValue is filled by LoadField and lives for one turn of a pass's loop; the other pass
    // loads the field again.
    uint32_t FieldId;
    uint32_t Number;
    uint32_t WireType;
    uint16_t FieldType;
    PbFieldKind Kind;
    bool Optional;
    // False when the event has no value for the field, and also when a collection field holds a
    // null pointer.
    bool Present;
    uint64_t Scalar;      // Scalar
    // Text, Bytes and Tags point at what the event holds. Nothing is copied and no reference is
    // taken, so they are good only while the event keeps the value.
    const WCHAR *Text;    // String, LargeString
    uint32_t TextBytes;   //
    const uint8_t *Bytes; // Buffer
    uint32_t Length;      // Buffer; String and LargeString: UTF-8 bytes
    uint32_t Size;        // Scalar: its type's size
    bool Partial;         // String, LargeString: the text has units that UTF-8 cannot carry
    ITagCollection *Tags; // TagCollection
};

// Which pass a routine serves: the size pass counts without a buffer, the write pass writes.
struct Pass {
    // Mostly picks the wording of the traces. Whether bytes are really stored depends on the
    // writer having a buffer, not on this flag.
    bool Counting;
};

// The value of a scalar of size bytes ("Got 0 size for type %d" for a type without a size).
STATUS ReadScalar(uint32_t size, uint16_t fieldType, const void *value, uint64_t *scalar)
{
    // Values are widened without their sign: a single byte 0xFF becomes 255, even if the field's
    // type is signed. Sizes such as 3 fall to the default and are refused.
    switch (size) {
    case 1:
        *scalar = *static_cast<const uint8_t *>(value);
        return STATUS_SUCCESS;
    case 2:
        *scalar = *static_cast<const uint16_t *>(value);
        return STATUS_SUCCESS;
    case 4:
        *scalar = *static_cast<const uint32_t *>(value);
        return STATUS_SUCCESS;
    case 8:
        *scalar = *static_cast<const uint64_t *>(value);
        return STATUS_SUCCESS;
    case 0:
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Got 0 size for type %d", fieldType);
        return STATUS_QV_BAD_FIELD_SIZE;
    default:
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Encountered bad fieldSize 0x%08Ix", uint64_t(size));
        return STATUS_QV_BAD_FIELD_SIZE;
    }
}

// The UTF-8 length of UTF-16 text. Text that UTF-8 cannot carry (a lone surrogate) ends the
// conversion; what precedes it is kept, in both passes alike, so the size always covers the write.
STATUS Utf8Length(const WCHAR *text, uint32_t textBytes, uint32_t *length, bool *partial)
{
    // Without a target buffer the conversion only reports how many bytes the text would take.
    ULONG bytes = 0;
    STATUS status = RtlUnicodeToUTF8N(nullptr, 0, &bytes, text, textBytes);
    *partial = status == STATUS_UNSUCCESSFUL;
    // STATUS_UNSUCCESSFUL is taken as text that converts in part, and its byte count is kept. Any
    // other failure ends the encoding.
    if (QV_FAILED(status) && !*partial) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Received error from RtlUnicodeToUTF8N: %!STATUS!", status);
        return status;
    }
    *length = bytes;
    return STATUS_SUCCESS;
}

void WarnNotConverted(const WCHAR *text, uint32_t textBytes)
{
    // The trace takes terminated text: a bounded, terminated copy.
    WCHAR shown[128];
    // Half a unit at the end is dropped by the division. At most 127 units are copied, which
    // leaves the last of the 128 places for the terminator.
    uint32_t units = textBytes / sizeof(WCHAR);
    if (units > 127) {
        units = 127;
    }
    for (uint32_t i = 0; i < units; i++) {
        shown[i] = text[i];
    }
    shown[units] = 0;
    QV_TRACE(TRACE_WARNING, FAC_PROTOBUF, "Some characters were not converted to UTF-8: '%S'", shown);
}

// Loads the field's value from the event. A value the encoding cannot size fails.
STATUS LoadField(IEventBus *bus, IEvent *event, const EventFieldEntry &entry, const FIELD_DATA &data,
                 FieldValue *field)
{
    *field = {};
    // The description is filled in before the value is looked at, so callers can use Kind,
    // Optional and Size even when the field is absent or the load fails.
    field->FieldId = entry.FieldId;
    field->Number = entry.ProtobufNumber;
    field->WireType = data.WireType;
    field->FieldType = data.FieldType;
    field->Kind = PbKindOf(field->FieldType);
    field->Optional = (entry.Flags & EVENT_FIELD_OPTIONAL) != 0;
    const void *value = event->GetFieldPointer(field->FieldId);
    field->Present = value != nullptr;
    // An absent value is no failure here; the two passes decide for themselves whether to skip it,
    // write it empty or refuse the event.
    if (!field->Present) {
        return STATUS_SUCCESS;
    }
    switch (field->Kind) {
    case PbFieldKind::Scalar:
        // The size is stored before the scalar is read, so that GetSerializedSize can still tell a
        // type without a size from other failures.
        field->Size = bus->GetBaseFieldTypeSize(field->FieldType);
        return ReadScalar(field->Size, field->FieldType, value, &field->Scalar);
    case PbFieldKind::String: {
        auto string = static_cast<const UNICODE_STRING *>(value);
        field->Text = string->Buffer;
        // The Length of a UNICODE_STRING is in bytes, not characters, which is also the unit that
        // the conversion expects.
        field->TextBytes = string->Length;
        break;
    }
    case PbFieldKind::LargeString: {
        auto buffer = static_cast<const FieldBuffer *>(value);
        field->Text = static_cast<const WCHAR *>(buffer->Data);
        field->TextBytes = buffer->Length;
        break;
    }
    case PbFieldKind::Buffer: {
        auto buffer = static_cast<const FieldBuffer *>(value);
        field->Bytes = static_cast<const uint8_t *>(buffer->Data);
        field->Length = buffer->Length;
        return STATUS_SUCCESS;
    }
    case PbFieldKind::TagCollection:
    case PbFieldKind::Collection:
        // The event hands out the address of its collection pointer, so there are two levels to
        // follow and either may be null.
        field->Tags = *static_cast<ITagCollection *const *>(value);
        field->Present = field->Tags != nullptr;
        return STATUS_SUCCESS;
    }
    // Empty text needs no conversion: Length stays 0 from the reset, and the field still counts as
    // present and is written as an empty value.
    if (field->TextBytes == 0 || field->Text == nullptr) {
        field->TextBytes = 0;
        return STATUS_SUCCESS;
    }
    // The UTF-8 length has to be known now, because on the wire it stands in front of the text.
    return Utf8Length(field->Text, field->TextBytes, &field->Length, &field->Partial);
}

// One fixed 64-bit field per tag of the collection; an empty collection writes nothing.
STATUS WriteCollection(ProtobufWriter &writer, const FieldValue &field, Pass pass)
{
    TagEnumerationContext context = {};
    uint32_t length = sizeof(TagValue);
    TagValue tag = 0;
    STATUS status = field.Tags->GetFirstTag(0, &context, &length, &tag);
    if (status == STATUS_NO_MORE_ENTRIES) {
        return STATUS_SUCCESS;
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Unexpected error from GetFirstTag: %!STATUS!", status);
        return status;
    }
    for (;;) {
        status = writer.WriteTag(field.Number, WIRE_FIXED64);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF,
                     pass.Counting ? "Encountered error adding pb tagsize to size: %!STATUS!"
                                   : "Could not write pb tag to buffer: %!STATUS!",
                     status);
            return status;
        }
        status = writer.WriteFixed64(tag);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF,
                     pass.Counting ? "Could not add size of ULONGLONG to serializedSize: %!STATUS!"
                                   : "Could not write tag data to buffer: %!STATUS!",
                     status);
            return status;
        }
        // The length is passed by address and may have been changed by the previous call, so it is
        // set again before the next one.
        length = sizeof(TagValue);
        status = field.Tags->GetNextTag(&context, &length, &tag);
        if (status == STATUS_NO_MORE_ENTRIES) {
            return STATUS_SUCCESS;
        }
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "unexpected error from GetNextTag: %!STATUS!", status);
            return status;
        }
    }
}

// Converts the text straight into the writer's buffer, after its length.
STATUS WriteUtf8(ProtobufWriter &writer, const FieldValue &field, Pass pass)
{
    STATUS status = PbWriteTextLength(writer, field.Length);
    uint8_t *at = nullptr;
    if (QV_SUCCESS(status)) {
        status = writer.Reserve(field.Length, &at);
    }
    // Ends here on a failure, for a writer without a buffer, which has now counted the bytes, and
    // for empty text, which has nothing to convert.
    if (QV_FAILED(status) || at == nullptr || field.Length == 0) {
        return status;
    }
    ULONG written = 0;
    status =
        RtlUnicodeToUTF8N(reinterpret_cast<char *>(at), field.Length, &written, field.Text, field.TextBytes);
    // The partial result is tolerated only if LoadField met it too; otherwise the length already
    // written would not describe this text.
    if (QV_FAILED(status) && !(field.Partial && status == STATUS_UNSUCCESSFUL)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Received error from RtlUnicodeToUTF8N: %!STATUS!", status);
        return status;
    }
    // The length prefix is already in the buffer. If the conversion yields another count, the
    // reader of the message would look for the next field in the wrong place, so the encoding
    // fails.
    if (written != field.Length) {
        return STATUS_INTERNAL_ERROR;
    }
    if (field.Partial && !pass.Counting) {
        WarnNotConverted(field.Text, field.TextBytes);
    }
    return STATUS_SUCCESS;
}

// The field's tag and value (an absent string or buffer as an empty value).
STATUS WriteField(ProtobufWriter &writer, const FieldValue &field, Pass pass)
{
    // Checked before the first byte goes out, so a mismatch leaves nothing of this field in the
    // buffer.
    if (!PbWireFitsKind(field.Kind, field.WireType)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Unexpected WireType: %d", field.WireType);
        return STATUS_QV_BAD_WIRE_TYPE;
    }
    // Handled ahead of the common tag below, because WriteCollection puts a tag before each value
    // itself and an empty collection must leave no tag at all.
    if (field.Kind == PbFieldKind::TagCollection) {
        STATUS status = WriteCollection(writer, field, pass);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF,
                     pass.Counting ? "Encountered error getting serialized size: %!STATUS!"
                                   : "Could not serialize collection: %!STATUS!",
                     status);
        }
        return status;
    }
    STATUS status = writer.WriteTag(field.Number, field.WireType);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF,
                 pass.Counting ? "Encountered error adding tagsize to size: %!STATUS!"
                               : "Could not write tag: %!STATUS!",
                 status);
        return status;
    }
    switch (field.Kind) {
    case PbFieldKind::Scalar:
        if (field.WireType == WIRE_VARINT) {
            status = writer.WriteVarint(field.Scalar);
        } else if (field.WireType == WIRE_FIXED64) {
            status = writer.WriteFixed64(field.Scalar);
        } else {
            // Wire type 5 is what remains after the check above. It carries the low 32 bits; the
            // upper half of a wider scalar is dropped.
            status = writer.WriteFixed32(uint32_t(field.Scalar));
        }
        break;
    case PbFieldKind::String:
    case PbFieldKind::LargeString:
        // A single zero byte is a length of 0, so an absent string with field number 3 travels as
        // 0x1A 0x00.
        status = field.Present ? WriteUtf8(writer, field, pass) : writer.WriteVarint(0);
        break;
    // Just the buffers get here: tag collections have returned already and other collections fail
    // the wire type check.
    default:
        status =
            field.Present ? writer.WriteLengthDelimited(field.Bytes, field.Length) : writer.WriteVarint(0);
        break;
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF,
                 pass.Counting ? "Could not add encoded field size to size: %!STATUS!"
                               : "Could not write field: %!STATUS!",
                 status);
    }
    return status;
}

STATUS GetTypeFields(IEventBus *bus, uint32_t eventId, uint16_t *count, const EventFieldEntry **fields)
{
    STATUS status = bus->GetEventTypeData(eventId, count, fields);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Couldn't get event field data for %d: %!STATUS!", eventId,
                 status);
    }
    return status;
}

// Looks at the type's whole list, including fields that are flagged "on request" or that this
// event does not carry. One field that cannot be encoded therefore refuses all events of the type,
// whatever their content.
STATUS ContainsOnlyLegalFields(IEventBus *bus, uint32_t eventId)
{
    uint16_t count;
    const EventFieldEntry *fields;
    STATUS status = GetTypeFields(bus, eventId, &count, &fields);
    if (QV_FAILED(status)) {
        return status;
    }
    for (uint16_t i = 0; i < count; i++) {
        const FIELD_DATA *data = bus->GetFieldData(fields[i].FieldId);
        if (data == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Couldn't get FIELD_DATA for field id %d (event %d)",
                     uint32_t(fields[i].FieldId), eventId);
            return STATUS_QV_INVALID_FIELD;
        }
        uint32_t wireType = data->WireType;
        if (wireType != WIRE_VARINT && wireType != WIRE_FIXED64 && wireType != WIRE_LENGTH_DELIMITED &&
            wireType != WIRE_FIXED32) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Bad WireType for field: %d", uint32_t(fields[i].FieldId));
            return STATUS_QV_BAD_WIRE_TYPE;
        }
        // Tag collections have a kind of their own and pass; the other collection types have no
        // encoding.
        if (PbKindOf(data->FieldType) == PbFieldKind::Collection) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Cannot serialize non-tag collections");
            return STATUS_QV_INVALID_FIELD;
        }
    }
    return STATUS_SUCCESS;
}

// The serialiser walks the type's fields in list order, skipping those flagged "on request"
// unless they are asked for; both passes take the same walk.
class FieldWalk {
public:
    FieldWalk(IEventBus *bus, IEvent *event, bool includeFlagged)
        : m_Bus(bus), m_Event(event), m_IncludeFlagged(includeFlagged)
    {}
    // Has to succeed before Next is of use: until then the count is 0 and Next returns null at
    // once.
    STATUS Start()
    {
        m_EventId = m_Event->GetEventId();
        return GetTypeFields(m_Bus, m_EventId, &m_Count, &m_Fields);
    }
    // The next field's entry, or null after the last.
    const EventFieldEntry *Next()
    {
        while (m_Index < m_Count) {
            // The index moves on before the flag is tested, so a skipped entry is not looked at
            // twice.
            const EventFieldEntry *entry = &m_Fields[m_Index++];
            if ((entry->Flags & EVENT_FIELD_ON_REQUEST) == 0 || m_IncludeFlagged) {
                return entry;
            }
        }
        return nullptr;
    }
    uint32_t EventId() const { return m_EventId; }

private:
    IEventBus *m_Bus;
    IEvent *m_Event;
    bool m_IncludeFlagged;
    uint32_t m_EventId = 0;
    uint16_t m_Count = 0;
    // Start does not set this back, so one object serves for one walk and each pass makes its own.
    uint16_t m_Index = 0;
    const EventFieldEntry *m_Fields = nullptr;
};

// An upper bound of the message's size: an optional scalar that is not set counts as the largest
// varint, since the write pass may still find a tree id for it.
STATUS GetSerializedSize(IEventBus *bus, IEvent *event, bool includeFlagged, uint32_t *size)
{
    FieldWalk walk(bus, event, includeFlagged);
    STATUS status = walk.Start();
    if (QV_FAILED(status)) {
        return status;
    }
    // A writer without a buffer only moves its position on, which makes the same WriteField calls
    // add up the size.
    ProtobufWriter counter(nullptr, 0);
    const Pass pass = {true};
    while (const EventFieldEntry *entry = walk.Next()) {
        const FIELD_DATA *data = bus->GetFieldData(entry->FieldId);
        if (data == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Couldn't get field data for %d", uint32_t(entry->FieldId));
            return STATUS_QV_MISSING_EVENT_FIELDS;
        }
        FieldValue field;
        status = LoadField(bus, event, *entry, *data, &field);
        if (QV_FAILED(status)) {
            // LoadField records the kind and size before it fails, so a scalar type without a size
            // can be told apart here.
            if (field.Kind == PbFieldKind::Scalar && field.Size == 0) {
                QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Field size is zero for field# %d",
                         uint32_t(field.FieldId));
            } else {
                QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not get field size: %!STATUS!", status);
            }
            return status;
        }
        // An absent field has three ways to go. Most optional ones that are not scalars are
        // skipped, optional scalars and a scalar tree id are counted at their largest, and other
        // scalars and tag collections refuse the event. What is left, mainly required strings and
        // buffers, goes on to WriteField as an empty value.
        if (!field.Present) {
            bool scalar = field.Kind == PbFieldKind::Scalar;
            bool treeId = field.FieldId == FIELD_ID_TREE_ID;
            if (field.Optional && !scalar && !treeId) {
                continue;
            }
            if (scalar && (field.Optional || treeId)) {
                status = counter.WriteTag(field.Number, field.WireType);
                uint8_t *unused;
                if (QV_SUCCESS(status)) {
                    // A 64-bit varint takes up to ten bytes, which also covers the eight or four
                    // of a fixed value, so the wire type need not be told apart here.
                    status = counter.Reserve(PB_MAX_VARINT_SIZE, &unused);
                }
                if (QV_FAILED(status)) {
                    QV_TRACE(TRACE_ERROR, FAC_PROTOBUF,
                             "Encountered error adding MAX_VARINT_SIZE for optional field to size: %!STATUS!",
                             status);
                    return status;
                }
                continue;
            }
            if (scalar || field.Kind == PbFieldKind::TagCollection) {
                QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Encountered missing non-optional field");
                return STATUS_QV_OPERAND_LENGTHS_DIFFER;
            }
        }
        status = WriteField(counter, field, pass);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    *size = counter.Position();
    return STATUS_SUCCESS;
}

// A value the look-up did not find (0xC0000225) is not worth a line; other failures are.
bool LookUpUid(UidState *uidState, uint32_t fieldId, uint32_t eventId, uint64_t id, uint64_t *uid,
               const char *failure)
{
    *uid = 0;
    STATUS status = uidState->GetUidForId(uint16_t(fieldId), eventId, id, uid);
    if (QV_FAILED(status)) {
        if (status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, failure, status);
        }
        return false;
    }
    // A successful look-up that yields 0 counts as nothing found.
    return *uid != 0;
}

// The tree id of the event's process tree when a pattern is attached to that tree.
bool FindPatternTreeId(IEventBus *bus, IEvent *event, uint32_t eventId, uint32_t sourceFieldId,
                       UidState *uidState, uint64_t *treeId)
{
    // A source field id of 0 or a missing UidState switches the look-up off, and an absent tree id
    // then stays absent.
    if (sourceFieldId == 0 || uidState == nullptr) {
        return false;
    }
    const void *value = event->GetFieldPointer(sourceFieldId);
    uint16_t sourceType;
    // The order of the tests matters: sourceType has no value until GetFieldTypeByFieldId has
    // succeeded, and the kind test reads it.
    if (value == nullptr || QV_FAILED(bus->GetFieldTypeByFieldId(sourceFieldId, &sourceType)) ||
        PbKindOf(sourceType) != PbFieldKind::Scalar) {
        return false;
    }
    uint64_t id;
    if (QV_FAILED(ReadScalar(bus->GetBaseFieldTypeSize(sourceType), sourceType, value, &id))) {
        return false;
    }
    uint64_t patternId;
    // The second look-up takes the tree id that the first one stored, so the two cannot change
    // places.
    return LookUpUid(uidState, FIELD_ID_TREE_ID, eventId, id, treeId,
                     "Lookup for treeId failed: %!STATUS!") &&
           LookUpUid(uidState, FIELD_ID_PATTERN_ID, eventId, *treeId, &patternId,
                     "Could not lookup pattern Id: %!STATUS!");
}

// The write pass. It takes the same walk as GetSerializedSize, which must have accepted the event
// first, since missing required scalars are skipped here without an error.
STATUS EventSerializeHelper(IEventBus *bus, IEvent *event, ProtobufWriter &writer,
                            uint32_t treeIdSourceFieldId, UidState *uidState, bool includeFlagged)
{
    FieldWalk walk(bus, event, includeFlagged);
    STATUS status = walk.Start();
    if (QV_FAILED(status)) {
        return status;
    }
    const Pass pass = {false};
    while (const EventFieldEntry *entry = walk.Next()) {
        const FIELD_DATA *data = bus->GetFieldData(entry->FieldId);
        if (data == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Couldn't get field data for field id %d",
                     uint32_t(entry->FieldId));
            return STATUS_QV_INVALID_CONTENT;
        }
        FieldValue field;
        status = LoadField(bus, event, *entry, *data, &field);
        if (QV_FAILED(status)) {
            return status;
        }
        // The tree id is the one field whose value may come from elsewhere than the event. A value
        // in the event wins; only an absent one is looked up.
        if (field.FieldId == FIELD_ID_TREE_ID && field.Kind == PbFieldKind::Scalar) {
            if (field.Present) {
                // An optional tree id of 0 is left out, while a required one is written as 0. The
                // size pass has counted it in both cases, so leaving it out merely uses less room.
                if (field.Scalar == 0 && field.Optional) {
                    continue;
                }
            } else if (FindPatternTreeId(bus, event, walk.EventId(), treeIdSourceFieldId, uidState,
                                         &field.Scalar)) {
                // Without this the test below would take the scalar for absent and skip it in
                // spite of the value just found.
                field.Present = true;
            } else {
                continue;
            }
        }
        // Past this point an absent field is a required one that is not a scalar, and a string or
        // buffer among them is written as an empty value.
        if (!field.Present && (field.Optional || field.Kind == PbFieldKind::Scalar)) {
            continue;
        }
        status = WriteField(writer, field, pass);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}
} // namespace

STATUS EventSerialize(IEventBus *bus, IEvent *event, uint8_t *buffer, uint32_t bufferSize,
                      uint32_t treeIdSourceFieldId, UidState *uidState, bool includeFlaggedFields,
                      uint32_t *bytesWritten)
{
    // The buffer is not checked yet, because a caller may pass null with a size of 0 to learn the
    // room needed.
    if (bytesWritten == nullptr || event == nullptr || bus == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    STATUS status = ContainsOnlyLegalFields(bus, event->GetEventId());
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Received non-success from ContainsOnlyLegalFields: %!STATUS!",
                 status);
        return status;
    }
    uint32_t size = 0;
    status = GetSerializedSize(bus, event, includeFlaggedFields, &size);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not calculate Serialized Size: %!STATUS!", status);
        return status;
    }
    // Nothing has been written at this point. The caller gets the size to allocate and can call
    // again; as it is an upper bound, the message may turn out shorter.
    if (size > bufferSize) {
        *bytesWritten = size;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // An event with nothing to encode succeeds even with a null buffer, which is why that is
    // tested only afterwards.
    if (size == 0) {
        *bytesWritten = 0;
        return STATUS_SUCCESS;
    }
    if (buffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Buffer is NULL");
        return STATUS_INVALID_PARAMETER;
    }
    // The size is an upper bound: the write never needs more room than it.
    ProtobufWriter writer(buffer, size);
    // On a failure in here the buffer may already hold the first fields, and *bytesWritten is not
    // set.
    status = EventSerializeHelper(bus, event, writer, treeIdSourceFieldId, uidState, includeFlaggedFields);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Error from EventSerializeHelper: %!STATUS!", status);
        return status;
    }
    *bytesWritten = writer.Position();
    return STATUS_SUCCESS;
}
