/*
 * Keeps the fields added to an event as a linked list of pool blocks, one block per field, and
 * looks them up by id. An added value passes the duplicate check, the bus's type lookup and the
 * copy before its entry is linked, so a failure leaves the list as it was. Raw bytes are first
 * shaped into a value of the field's type and then take the same path. Entries are neither
 * replaced nor removed before the destructor, so a pointer to an added value lasts as long as the
 * event.
 */
#include "Event.h"

#include <cstddef>
#include <cstring>

#include "Pool.h"
#include "Trace.h"

namespace {
constexpr uint32_t POOL_TAG_FIELD_ENTRY = PoolTag("QVfe");
// MaximumLength is 16 bits wide and must count the added zero: 0xFFFC + 2 = 0xFFFE fits, while the
// next even length, 0xFFFE, would wrap to 0.
constexpr uint32_t MAX_TERMINATED_STRING_LENGTH = 0xFFFC;

// Steps back from the embedded link to its entry. The list head is not inside a FieldEntry, so it
// must not be passed here.
FieldEntry *EntryOf(LIST_ENTRY *link)
{
    return reinterpret_cast<FieldEntry *>(reinterpret_cast<char *>(link) - offsetof(FieldEntry, Link));
}

// An entry with extra bytes behind it for the value's copy; null (logged) on allocation failure.
FieldEntry *AllocateFieldEntry(size_t extra, const char *failure)
{
    void *block = AllocatePool(PagedPool, sizeof(FieldEntry) + extra, POOL_TAG_FIELD_ENTRY);
    if (block == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "%s", failure);
        return nullptr;
    }
    // Clears the entry but not the extra bytes, which the caller fills. Scalars rely on this: a
    // one-byte value is followed by seven zero bytes in the union.
    std::memset(block, 0, sizeof(FieldEntry));
    return static_cast<FieldEntry *>(block);
}

uint8_t *CopyArea(FieldEntry *entry)
{
    return reinterpret_cast<uint8_t *>(entry + 1);
}

// The new entry holding a copy of the value, by the kind of the field's type.
STATUS MakeFieldEntry(uint16_t fieldType, uint32_t typeSize, const void *value, FieldEntry **made)
{
    FieldEntry *entry = nullptr;
    switch (KindOfFieldType(fieldType)) {
    case FieldKind::String: {
        const auto *string = static_cast<const UNICODE_STRING *>(value);
        // Length counts bytes and a WCHAR takes two, so an odd length would end inside a
        // character.
        if ((string->Length & 1) != 0) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Bad string length: %d", int(string->Length));
            return STATUS_INVALID_PARAMETER;
        }
        if (string->Length > MAX_TERMINATED_STRING_LENGTH) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "String too long to add NULL: %d", int(string->Length));
            return STATUS_INVALID_PARAMETER;
        }
        entry = AllocateFieldEntry(string->Length + sizeof(WCHAR), "Couldn't allocate string field");
        if (entry == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        auto *characters = reinterpret_cast<WCHAR *>(CopyArea(entry));
        // An empty string may come with a null Buffer, as MakeRawFieldValue builds it, so the copy
        // is skipped; the terminating zero is still written.
        if (string->Length != 0) {
            std::memcpy(characters, string->Buffer, string->Length);
        }
        characters[string->Length / sizeof(WCHAR)] = 0;
        entry->Value.String =
            UNICODE_STRING{string->Length, USHORT(string->Length + sizeof(WCHAR)), characters};
        break;
    }
    case FieldKind::Buffer: {
        const auto *buffer = static_cast<const FieldBuffer *>(value);
        entry = AllocateFieldEntry(buffer->Length, "Couldn't allocate buffer field");
        if (entry == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (buffer->Length != 0) {
            std::memcpy(CopyArea(entry), buffer->Data, buffer->Length);
        }
        entry->Value.Buffer = FieldBuffer{buffer->Length, CopyArea(entry)};
        break;
    }
    case FieldKind::Collection:
        // The destructor releases a Collection entry as a tag collection, so no other collection
        // type may get into the list.
        if (fieldType != FIELD_TYPE_TAG_COLLECTION) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Unexpected collection field type: %d", int(fieldType));
            return STATUS_INVALID_PARAMETER;
        }
        entry = AllocateFieldEntry(0, "Couldn't allocate tags field");
        if (entry == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The value is the address of the collection pointer, not the pointer itself.
        entry->Value.Tags = ReferenceTagCollection(*static_cast<ITagCollection *const *>(value));
        break;
    case FieldKind::Scalar:
        // Keeps the copy below inside the eight-byte union. The caller must supply at least
        // typeSize readable bytes.
        if (typeSize > MAX_SCALAR_FIELD_SIZE) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Bad field length: %Iu", size_t(typeSize));
            return STATUS_INVALID_PARAMETER;
        }
        entry = AllocateFieldEntry(0, "Couldn't allocate field");
        if (entry == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(entry->Value.Scalar, value, typeSize);
        break;
    }
    // The destructor decides from this type whether the entry holds a reference.
    entry->FieldType = fieldType;
    *made = entry;
    return STATUS_SUCCESS;
}

FieldEntry *FindFieldEntry(LIST_ENTRY *list, uint32_t fieldId)
{
    for (LIST_ENTRY *link = list->Flink; link != list; link = link->Flink) {
        if (EntryOf(link)->FieldId == fieldId) {
            return EntryOf(link);
        }
    }
    return nullptr;
}

STATUS SetFieldDataInFieldList(IEventBus *bus, LIST_ENTRY *list, uint32_t fieldId, const void *value)
{
    // Looks at added fields only; an id that a derived event answers as a member is not refused
    // here.
    if (FindFieldEntry(list, fieldId) != nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Field already set: %d", int(fieldId));
        return STATUS_QV_SET_FIELD_FAILED;
    }
    const FIELD_DATA *data = bus->GetFieldData(fieldId);
    if (data == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't get field data.");
        return STATUS_UNSUCCESSFUL;
    }
    uint16_t fieldType = data->FieldType;
    uint32_t typeSize = bus->GetBaseFieldTypeSize(fieldType);
    // Strings and buffers need a non-zero type size too, although their copies go by the value's
    // own length.
    if (typeSize == 0) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Invalid field data length 0 for type %d:%d", int(fieldId),
                 int(fieldType));
        return STATUS_QV_INVALID_FIELD;
    }
    if (value == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "No value for field %d", int(fieldId));
        return STATUS_INVALID_PARAMETER;
    }
    FieldEntry *entry = nullptr;
    STATUS status = MakeFieldEntry(fieldType, typeSize, value, &entry);
    if (QV_FAILED(status)) {
        return status;
    }
    entry->FieldId = uint16_t(fieldId);
    // Linked last, once the entry is complete, so lookups and the destructor never meet a
    // half-built one.
    InsertTailList(list, &entry->Link);
    return STATUS_SUCCESS;
}

STATUS SetFieldDataInFieldListRaw(IEventBus *bus, LIST_ENTRY *list, uint32_t fieldId, const void *data,
                                  uint32_t size)
{
    // The value points into this local, which is enough because the entry takes its own copy
    // before the function returns.
    RawFieldValue raw;
    const void *value = nullptr;
    STATUS status = MakeRawFieldValue(bus, fieldId, data, size, "Buffer too large: %d", &raw, &value);
    if (QV_FAILED(status)) {
        return status;
    }
    return SetFieldDataInFieldList(bus, list, fieldId, value);
}
} // namespace

Event::Event(void *owner, uint32_t eventId) : ObjectBase(owner), m_EventId(eventId)
{
    InitializeListHead(&m_Fields);
}

Event::~Event()
{
    while (!IsListEmpty(&m_Fields)) {
        FieldEntry *entry = EntryOf(RemoveHeadList(&m_Fields));
        // Only a collection owns something outside its block, and the reference must go before the
        // block that stores the pointer. String characters and buffer bytes are freed with the
        // entry.
        if (KindOfFieldType(entry->FieldType) == FieldKind::Collection) {
            ReleaseTagCollection(entry->Value.Tags);
        }
        FreePool(entry, POOL_TAG_FIELD_ENTRY);
    }
}

uint32_t Event::GetEventId()
{
    return m_EventId;
}

const void *Event::GetFieldPointer(uint32_t fieldId)
{
    if (fieldId == FIELD_ID_EVENT_ID) {
        return &m_EventId;
    }
    // Members win over the list, so an added field with a member's id is stored but not seen
    // through this method.
    if (const void *member = GetMemberField(fieldId); member != nullptr) {
        return member;
    }
    FieldEntry *entry = FindFieldEntry(&m_Fields, fieldId);
    // The union's members share one address, so the same pointer serves as scalar bytes,
    // UNICODE_STRING, FieldBuffer or the address of a collection pointer.
    return entry != nullptr ? &entry->Value : nullptr;
}

const void *Event::GetMemberField(uint32_t)
{
    return nullptr;
}

STATUS Event::Marshal()
{
    return STATUS_SUCCESS;
}

bool Event::IsPopulated()
{
    return false;
}

STATUS Event::EnhanceFieldData(IEventBus *bus, uint32_t fieldId, const void *value)
{
    STATUS status = SetFieldDataInFieldList(bus, &m_Fields, fieldId, value);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "SetFieldDataInFieldList failed: %!STATUS!", status);
    }
    return status;
}

STATUS Event::EnhanceFieldDataRaw(IEventBus *bus, uint32_t fieldId, const void *data, uint32_t size)
{
    STATUS status = SetFieldDataInFieldListRaw(bus, &m_Fields, fieldId, data, size);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "SetFieldDataInFieldListRaw failed: %!STATUS!", status);
    }
    return status;
}

STATUS Event::EnhanceFields(IEventBus *bus, const FieldPair *fields)
{
    // The list has no count and ends at field id 0. A failure stops the walk, and the fields added
    // before it stay.
    for (const FieldPair *pair = fields; pair->FieldId != 0; ++pair) {
        STATUS status = EnhanceFieldData(bus, pair->FieldId, pair->Value);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "EnhanceFieldData failed: %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}
