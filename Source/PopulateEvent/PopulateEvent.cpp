/*
 * Builds an event record field by field and hands the same object out as a finished IEvent.
 * SetEventType takes the type's field list from the bus and picks the slot array; each set call
 * then checks the id against the list and stores the value in the next free slot, and
 * EventCompleted refuses the record while a mandatory field has no slot. Completion, failed or
 * not, drops the list, so plain set calls find no field until it is fetched again, as the Enhance
 * methods do. Position bits over the list speed up the checks, with a scan of the slots where they
 * can't be used.
 */
#include "PopulateEvent.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "ComponentFactory.h"
#include "ConfigBlob.h"
#include "Pool.h"
#include "QvFile.h"
#include "Rtl.h"
#include "Trace.h"
#include "UidState.h"

namespace {
constexpr uint32_t POOL_TAG_FIELD_SLOTS = PoolTag("QVps");
constexpr uint32_t POOL_TAG_FIELD_BUFFER = PoolTag("QVpb");

bool IsOptional(const EventFieldEntry &field)
{
    return (field.Flags & EVENT_FIELD_OPTIONAL) != 0;
}

// Sizes known at compile time become single moves.
void CopyScalar(uint8_t *target, const void *value, uint32_t size)
{
    switch (size) {
    case 8:
        std::memcpy(target, value, 8);
        break;
    case 4:
        std::memcpy(target, value, 4);
        break;
    // Has no bound of its own: StoreFieldValue has already held the size to MAX_SCALAR_FIELD_SIZE.
    default:
        std::memcpy(target, value, size);
        break;
    }
}

} // namespace

// Copies the value into the slot by the kind of its type; on failure the slot owns nothing.
STATUS PopulateEvent::StoreFieldValue(SetFieldSlot *slot, uint32_t typeSize, const void *value)
{
    switch (KindOfFieldType(slot->FieldType)) {
    case FieldKind::String: {
        const auto *text = static_cast<PCUNICODE_STRING>(value);
        // A text that fits is copied, terminated, into the record; any other (or an invalid one,
        // which the duplication refuses with its status) goes the allocating way.
        if (QV_SUCCESS(RtlValidateUnicodeString(0, text))) {
            // Length counts bytes without a terminator, so room for one more WCHAR is asked for.
            auto *copy = static_cast<WCHAR *>(TakeCopySpace(uint32_t(text->Length) + sizeof(WCHAR)));
            if (copy != nullptr) {
                // An empty string may come with a null Buffer, which memcpy must not be given even
                // for zero bytes.
                if (text->Length != 0) {
                    std::memcpy(copy, text->Buffer, text->Length);
                }
                copy[text->Length / sizeof(WCHAR)] = 0;
                slot->Value.String = UNICODE_STRING{text->Length, USHORT(text->Length + sizeof(WCHAR)), copy};
                return STATUS_SUCCESS;
            }
        }
        // The two flags give even an empty text an allocated, terminated buffer, so readers find a
        // terminator whichever way the text was stored.
        STATUS status = RtlDuplicateUnicodeString(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE |
                                                      RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING,
                                                  static_cast<PCUNICODE_STRING>(value), &slot->Value.String);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Could not marshal the input string:%!STATUS!", status);
        }
        return status;
    }
    case FieldKind::Buffer: {
        const auto *buffer = static_cast<const FieldBuffer *>(value);
        // Cleared first, so that an empty buffer is stored as length 0 with a null pointer, which
        // ReleaseFieldValue knows not to free.
        slot->Value.Buffer = FieldBuffer{0, nullptr};
        if (buffer->Length == 0) {
            return STATUS_SUCCESS;
        }
        // The space inside the record is tried first and the pool only when it is used up. The
        // slot doesn't note which one was taken; ReleaseFieldValue tells them apart by address.
        void *copy = TakeCopySpace(buffer->Length);
        if (copy == nullptr) {
            copy = AllocatePool(PagedPool, buffer->Length, POOL_TAG_FIELD_BUFFER);
        }
        if (copy == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Could not marshal the input buffer:%!STATUS!",
                     STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(copy, buffer->Data, buffer->Length);
        slot->Value.Buffer = FieldBuffer{buffer->Length, copy};
        return STATUS_SUCCESS;
    }
    case FieldKind::Collection:
        // A tag collection is the one collection type that can be stored; any other of this kind
        // is refused before value is read.
        if (slot->FieldType != FIELD_TYPE_TAG_COLLECTION) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Unknown collection type:%u", unsigned(slot->FieldType));
            return STATUS_UNSUCCESSFUL;
        }
        // Here value points to the collection pointer, not to the collection. The reference put in
        // the slot is given back by ReleaseFieldValue.
        slot->Value.Tags = ReferenceTagCollection(*static_cast<ITagCollection *const *>(value));
        return STATUS_SUCCESS;
    case FieldKind::Scalar:
        // Checked before the copy, because a larger type would run past the scalar bytes of the
        // slot.
        if (typeSize > MAX_SCALAR_FIELD_SIZE) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Could not marshal the input buffer:%!STATUS!",
                     STATUS_INVALID_PARAMETER);
            return STATUS_INVALID_PARAMETER;
        }
        CopyScalar(slot->Value.Scalar, value, typeSize);
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// Undoes StoreFieldValue and must follow the same choice by field type, so a new kind needs a case
// in both. The slot is not cleared, so it may be released only once.
void PopulateEvent::ReleaseFieldValue(SetFieldSlot *slot)
{
    switch (KindOfFieldType(slot->FieldType)) {
    case FieldKind::String:
        // A string in the copy space is part of this object and was never allocated by itself;
        // freeing it would pass the allocator an address inside the record.
        if (!IsCopySpace(slot->Value.String.Buffer)) {
            RtlFreeUnicodeString(&slot->Value.String);
        }
        break;
    case FieldKind::Buffer:
        if (slot->Value.Buffer.Data != nullptr && !IsCopySpace(slot->Value.Buffer.Data)) {
            FreePool(const_cast<void *>(slot->Value.Buffer.Data), POOL_TAG_FIELD_BUFFER);
        }
        break;
    case FieldKind::Collection:
        ReleaseTagCollection(slot->Value.Tags);
        break;
    case FieldKind::Scalar:
        break;
    }
}
// Hands out the copy space from front to back and never takes any of it back. Null means that the
// rest is too small and the caller has to allocate.
void *PopulateEvent::TakeCopySpace(uint32_t size)
{
    // Rounds up to an even offset so that a WCHAR string is aligned after a buffer of odd length:
    // with 5 bytes used the next piece starts at 6, with 6 used also at 6.
    uint32_t start = (m_CopyBytesUsed + 1) & ~uint32_t(1);
    // The size is compared first so that the subtraction can't wrap; adding start and size instead
    // could overflow for a huge size and seem to fit.
    if (size > POPULATE_EVENT_COPY_BYTES || start > POPULATE_EVENT_COPY_BYTES - size) {
        return nullptr;
    }
    m_CopyBytesUsed = start + size;
    return m_CopySpace + start;
}

// Compares integers, as the order of pointers into different objects is unspecified in C++. A null
// pointer counts as outside.
bool PopulateEvent::IsCopySpace(const void *data) const
{
    auto address = reinterpret_cast<uintptr_t>(data);
    auto begin = reinterpret_cast<uintptr_t>(m_CopySpace);
    return address >= begin && address < begin + POPULATE_EVENT_COPY_BYTES;
}

PopulateEvent::~PopulateEvent()
{
    // The values go before the slot array that points to them. A record of scalars alone owns
    // nothing, and m_OwnsValues then skips the loop.
    for (uint32_t index = 0; m_OwnsValues && index < m_SlotsUsed; ++index) {
        ReleaseFieldValue(&m_Slots[index]);
    }
    // Small types use the slots inside the object, which must not go to the pool.
    if (m_Slots != nullptr && m_Slots != m_InlineSlots) {
        FreePool(m_Slots, POOL_TAG_FIELD_SLOTS);
    }
}

// Works once per record. The event id and the list are stored only after the lookup and the
// allocation have succeeded, so a failed call leaves the record without a type and may be
// repeated.
STATUS PopulateEvent::SetEventType(uint32_t eventId, IEventBus *bus)
{
    // Both are tested because a type without fields leaves m_Slots null, and only the event id
    // then shows that a type was set.
    if (m_Slots != nullptr || m_EventId != 0) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Event type already set: %x", m_EventId);
        return STATUS_INVALID_PARAMETER;
    }
    uint16_t fieldCount = 0;
    const EventFieldEntry *fields = nullptr;
    STATUS status = bus->GetEventTypeData(eventId, &fieldCount, &fields);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't get event type data:%!STATUS!", status);
        return status;
    }
    // The array is never enlarged later, so pointers to stored values stay good. Pool slots need
    // no clearing: readers stop at m_SlotsUsed, and a slot is filled before it is counted.
    if (fieldCount > POPULATE_EVENT_INLINE_SLOTS) {
        size_t size = size_t(fieldCount) * sizeof(SetFieldSlot);
        m_Slots = static_cast<SetFieldSlot *>(AllocatePool(PagedPool, size, POOL_TAG_FIELD_SLOTS));
        if (m_Slots == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Could not allocate the field array:%!STATUS!",
                     STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    } else if (fieldCount != 0) {
        m_Slots = m_InlineSlots;
    }
    m_Bus = bus;
    // Equal now, but they can part: m_SlotCount remains the capacity of the array, while
    // m_FieldCount follows the list fetched last.
    m_SlotCount = fieldCount;
    m_FieldCount = fieldCount;
    m_Fields = fields;
    m_EventId = eventId;
    IndexFieldList();
    return STATUS_SUCCESS;
}

// Gives each field of the list one bit by its position, so that setting a field twice and missing
// a mandatory one are found without scanning the slots. Where no index is possible m_IndexedFields
// stays null and the callers scan instead.
void PopulateEvent::IndexFieldList()
{
    if (m_Fields == m_IndexedFields) {
        // The same list again (an enhancement after completion): the bits still hold.
        return;
    }
    // In another list the positions of the fields set so far mean nothing.
    m_IndexedFields = nullptr;
    // One 64-bit word has no room for more than 64 positions, and fields already set under another
    // list have no known position in this one.
    if (m_Fields == nullptr || m_SlotsUsed != 0 || m_FieldCount > 64) {
        return;
    }
    uint64_t seen = 0; // ids by their low six bits; a collision is checked exactly
    uint64_t mandatory = 0;
    for (uint32_t index = 0; index < m_FieldCount; ++index) {
        uint16_t fieldId = m_Fields[index].FieldId;
        uint64_t bit = uint64_t(1) << (fieldId & 63);
        if ((seen & bit) != 0) {
            // Ids 1 and 65 share bit 1 without being equal, so a shared bit only starts an exact
            // comparison. A true duplicate ends the indexing, because one id would then have two
            // positions.
            for (uint32_t earlier = 0; earlier < index; ++earlier) {
                if (m_Fields[earlier].FieldId == fieldId) {
                    return;
                }
            }
        }
        seen |= bit;
        if (!IsOptional(m_Fields[index])) {
            mandatory |= uint64_t(1) << index;
        }
    }
    // Assigned last, since this pointer is what declares the bits valid; each return above leaves
    // the list unindexed.
    m_IndexedFields = m_Fields;
    m_MandatoryBits = mandatory;
    m_SetBits = 0;
    m_NextPosition = 0;
}

// Returns the entry for an id in the current list, or null when the id is not in it or there is no
// list, as before SetEventType and after completion.
const EventFieldEntry *PopulateEvent::FindField(uint32_t fieldId)
{
    if (m_Fields == nullptr) {
        return nullptr;
    }
    if (m_Fields == m_IndexedFields) {
        // Every id is listed once, so the search may start where the field most likely stands.
        uint32_t position = m_NextPosition < m_FieldCount ? m_NextPosition : 0;
        // Visits each position at most once, wrapping at the end: with three fields and a start at
        // 2 the order is 2, 0, 1. Producers that set fields in list order hit at the first try.
        for (uint32_t searched = 0; searched < m_FieldCount; ++searched) {
            if (m_Fields[position].FieldId == fieldId) {
                return &m_Fields[position];
            }
            position = position + 1 < m_FieldCount ? position + 1 : 0;
        }
        return nullptr;
    }
    for (uint32_t index = 0; index < m_FieldCount; ++index) {
        if (m_Fields[index].FieldId == fieldId) {
            return &m_Fields[index];
        }
    }
    return nullptr;
}

// The entry must come from FindField on the current list, because its distance from m_Fields is
// the bit number.
bool PopulateEvent::IsFieldSet(uint32_t fieldId, const EventFieldEntry *field) const
{
    if (m_Fields != nullptr && m_Fields == m_IndexedFields) {
        return (m_SetBits >> (field - m_Fields) & 1) != 0;
    }
    return FindSlot(fieldId) != nullptr;
}

STATUS PopulateEvent::SetHookEventType(uint32_t eventId, IEventBus *bus, UidState *uidState)
{
    return SetHookEventTypeWithContext(eventId, bus, uidState, uint64_t(getpid()), uint64_t(gettid()));
}

// Sets the type and then the time stamp, UPID and UTID. The thread id is not used, and UTID is
// stored as 0.
STATUS PopulateEvent::SetHookEventTypeWithContext(uint32_t eventId, IEventBus *bus, UidState *uidState,
                                                  uint64_t processId, uint64_t /*threadId*/)
{
    STATUS status = SetEventType(eventId, bus);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't set event type: %!STATUS!", status);
        return status;
    }
    Timestamp timeStamp = QvCurrentTime();
    uint64_t upid = 0;
    // Without the Uid service (no situational model yet) the UPID is unknown, as on a failed lookup.
    status = uidState != nullptr ? uidState->GetUidForId(uint16_t(FIELD_ID_UPID), eventId, processId, &upid)
                                 : STATUS_UNSUCCESSFUL;
    // Not fatal: the record goes on with a UPID of 0, which also replaces anything the failed
    // lookup may have left in the variable.
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't get UID for %x:%x:%p: %!STATUS!", eventId,
                 unsigned(FIELD_ID_UPID), reinterpret_cast<void *>(uintptr_t(processId)), status);
        upid = 0;
    }
    uint64_t utid = 0;
    // The pairs hold the addresses of these locals, so SetFields has to run before they go out of
    // scope. It stops at a pair with id 0.
    auto header = EventFields(FIELD_ID_TIME_STAMP, &timeStamp, FIELD_ID_UPID, &upid, FIELD_ID_UTID, &utid);
    status = SetFields(header.data());
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Fast-population of hook fields failed: %!STATUS!", status);
    }
    return status;
}

// The first pair is set here and the rest through SetFieldsList, which logs a failure in slightly
// different words. A list that starts with id 0 is empty and succeeds.
STATUS PopulateEvent::SetFields(const FieldPair *fields)
{
    if (fields->FieldId == 0) {
        return STATUS_SUCCESS;
    }
    STATUS status = SetFieldDataPrivate(m_Bus, fields->FieldId, fields->Value);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Fast-population of field %x failed: %!STATUS!",
                 fields->FieldId, status);
        return status;
    }
    return SetFieldsList(fields + 1);
}

STATUS PopulateEvent::SetFieldsList(const FieldPair *fields)
{
    return SetFieldsPrivate(m_Bus, fields, "Fast-population of field 0x%x failed: %!STATUS!");
}

// Stops at the first failure and leaves the fields set before it in the record. The failure text
// is a format that must take the field id and then the status.
STATUS PopulateEvent::SetFieldsPrivate(IEventBus *bus, const FieldPair *fields, const char *failure)
{
    for (const FieldPair *pair = fields; pair->FieldId != 0; ++pair) {
        STATUS status = SetFieldDataPrivate(bus, pair->FieldId, pair->Value);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, failure, pair->FieldId, status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

STATUS PopulateEvent::FastPopulateList(uint32_t eventId, IEventBus *bus, IEvent **event,
                                       const FieldPair *fields)
{
    return SetTypeFieldsAndComplete(eventId, bus, event, fields);
}

STATUS PopulateEvent::SetTypeFieldsAndComplete(uint32_t eventId, IEventBus *bus, IEvent **event,
                                               const FieldPair *fields)
{
    *event = nullptr;
    // The caller's pointer is already null here, so it holds no stale event on any failure below.
    STATUS status = SetEventType(eventId, bus);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't set event type: %!STATUS!", status);
        return status;
    }
    return SetFieldsAndComplete(fields, event);
}

STATUS PopulateEvent::FastPopulateHookEvent(uint32_t eventId, IEventBus *bus, UidState *uidState,
                                            IEvent **event, const FieldPair *fields)
{
    return FastPopulateHookEventWithContext(eventId, bus, uidState, uint64_t(getpid()), uint64_t(gettid()),
                                            event, fields);
}

STATUS PopulateEvent::FastPopulateHookEventWithContext(uint32_t eventId, IEventBus *bus, UidState *uidState,
                                                       uint64_t processId, uint64_t threadId, IEvent **event,
                                                       const FieldPair *fields)
{
    STATUS status =
        FastPopulateHookEventWithContextList(eventId, bus, uidState, processId, threadId, event, fields);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "FastPopulateHookEventWithContextList failed: %!STATUS!",
                 status);
    }
    return status;
}

STATUS PopulateEvent::FastPopulateHookEventWithContextList(uint32_t eventId, IEventBus *bus,
                                                           UidState *uidState, uint64_t processId,
                                                           uint64_t threadId, IEvent **event,
                                                           const FieldPair *fields)
{
    *event = nullptr;
    // The header fields take the first slots, so a caller's list that names one of them again is
    // refused.
    STATUS status = SetHookEventTypeWithContext(eventId, bus, uidState, processId, threadId);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't set event type and HookEvent header: %!STATUS!",
                 status);
        return status;
    }
    return SetFieldsAndComplete(fields, event);
}

STATUS PopulateEvent::SetFieldsAndComplete(const FieldPair *fields, IEvent **event)
{
    STATUS status = SetFieldsList(fields);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Fast-population of fields failed: %!STATUS!", status);
        return status;
    }
    status = EventCompleted(event);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Event completion failed: %!STATUS!", status);
    }
    return status;
}

STATUS PopulateEvent::SetFieldData(uint32_t fieldId, const void *value)
{
    return SetFieldDataPrivate(m_Bus, fieldId, value);
}

STATUS PopulateEvent::SetFieldDataRaw(uint32_t fieldId, const void *data, uint32_t size)
{
    return SetFieldDataRawPrivate(m_Bus, fieldId, data, size);
}

// Each set path ends here. Without a type there is no field list, so FindField fails first and the
// bus is not touched.
STATUS PopulateEvent::SetFieldDataPrivate(IEventBus *bus, uint32_t fieldId, const void *value)
{
    const EventFieldEntry *field = FindField(fieldId);
    if (field == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "ValidFieldId for %d failed: %!STATUS!", int(fieldId),
                 STATUS_NOT_FOUND);
        return STATUS_NOT_FOUND;
    }
    // Comes before the test for a repeated field, so on a full record a repeat returns
    // STATUS_UNSUCCESSFUL and not STATUS_QV_SET_FIELD_FAILED. It also guards the array when an
    // enhancement brings a longer list.
    if (m_SlotsUsed >= m_SlotCount) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Event field count limit :%u reached", m_SlotCount);
        return STATUS_UNSUCCESSFUL;
    }
    const FIELD_DATA *data = bus->GetFieldData(fieldId);
    if (data == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't get field data.");
        return STATUS_UNSUCCESSFUL;
    }
    uint16_t fieldType = data->FieldType;
    // The size of a type is the same on every bus (it depends on the type alone), so it is taken
    // from the manifest's function without another call through the bus.
    uint32_t typeSize = GetBaseFieldTypeSize(fieldType);
    if (typeSize == 0) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Invalid field data length for type:%u.",
                 unsigned(fieldType));
        return STATUS_QV_INVALID_FIELD;
    }
    // A field keeps its first value; the second attempt is refused without a log line.
    if (IsFieldSet(fieldId, field)) {
        return STATUS_QV_SET_FIELD_FAILED;
    }
    // Null stands for an absent value. An optional field then uses no slot and may still be set
    // later, while a mandatory one fails.
    if (value == nullptr) {
        if (IsOptional(*field)) {
            return STATUS_SUCCESS;
        }
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "No Data for Event %lx!\n",
                 static_cast<unsigned long>(fieldId));
        return STATUS_INVALID_PARAMETER;
    }
    // The slot is written in place but not yet counted. If storing fails it is cleared and the
    // next field takes it, and the destructor never sees it.
    SetFieldSlot *slot = &m_Slots[m_SlotsUsed];
    *slot = SetFieldSlot{uint16_t(fieldId), fieldType, {}};
    STATUS status = StoreFieldValue(slot, typeSize, value);
    if (QV_FAILED(status)) {
        *slot = SetFieldSlot{};
        return status;
    }
    ++m_SlotsUsed;
    // Once true it stays true, also for values in the copy space, which ReleaseFieldValue then
    // sorts out.
    m_OwnsValues = m_OwnsValues || KindOfFieldType(fieldType) != FieldKind::Scalar;
    // Keeps the bit in step with the slot, as completion trusts the bits alone. After the last
    // field m_NextPosition equals the field count, and FindField starts again at 0.
    if (m_Fields == m_IndexedFields) {
        auto position = uint32_t(field - m_Fields);
        m_SetBits |= uint64_t(1) << position;
        m_NextPosition = position + 1;
    }
    return STATUS_SUCCESS;
}

STATUS PopulateEvent::SetFieldDataRawPrivate(IEventBus *bus, uint32_t fieldId, const void *data,
                                             uint32_t size)
{
    if (bus == nullptr) {
        // No type set yet, so no bus to ask.
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't get field data.");
        return STATUS_UNSUCCESSFUL;
    }
    // Must live until SetFieldDataPrivate has stored the value, because the converted value may
    // point into it.
    RawFieldValue raw;
    const void *value = nullptr;
    STATUS status = MakeRawFieldValue(bus, fieldId, data, size,
                                      "Field data too long to be represented by UNICODE", &raw, &value);
    if (QV_FAILED(status)) {
        return status;
    }
    return SetFieldDataPrivate(bus, fieldId, value);
}

// The id of the event has no slot and is answered from the member. The result points into this
// record, so it is good only while the record lives, and it is null for a field that was not set.
const void *PopulateEvent::GetFieldPointer(uint32_t fieldId)
{
    if (fieldId == FIELD_ID_EVENT_ID) {
        return &m_EventId;
    }
    const SetFieldSlot *slot = FindSlot(fieldId);
    return slot != nullptr ? &slot->Value : nullptr;
}

const SetFieldSlot *PopulateEvent::FindSlot(uint32_t fieldId) const
{
    // Readers mostly take the fields in the order they were set (an encoder walks the type's list,
    // producers fill it in that order): the search starts after the slot found last.
    const uint32_t used = m_SlotsUsed;
    // Only a guess where to start, so relaxed order is enough: if several readers move it at once
    // the search takes longer but still visits each slot in use.
    uint32_t index = m_SlotHint.load(std::memory_order_relaxed);
    for (uint32_t searched = 0; searched < used; ++searched) {
        index = index < used ? index : 0;
        if (m_Slots[index].FieldId == fieldId) {
            m_SlotHint.store(index + 1, std::memory_order_relaxed);
            return &m_Slots[index];
        }
        ++index;
    }
    return nullptr;
}

uint32_t PopulateEvent::GetEventId()
{
    return m_EventId;
}

// Checks the mandatory fields and returns this very object, not a copy. After a failure the
// missing field can be added with an Enhance call and completion tried again.
STATUS PopulateEvent::EventCompleted(IEvent **event)
{
    *event = nullptr;
    if (m_EventId == 0) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Event not initialized");
        return STATUS_UNSUCCESSFUL;
    }
    // A record whose earlier completion failed has forgotten its field list: check against the
    // type all the same.
    if (m_Fields == nullptr) {
        STATUS status = FetchFieldList(m_Bus);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    // With mandatory bits 1011 and set bits 0011 the remainder is 1000, so one field is missing
    // and the loop below runs to find and log it. The loop also does the whole check for a list
    // without an index.
    bool everyMandatorySet =
        m_Fields != nullptr && m_Fields == m_IndexedFields && (m_MandatoryBits & ~m_SetBits) == 0;
    for (uint32_t index = 0; index < m_FieldCount && !everyMandatorySet; ++index) {
        const EventFieldEntry &field = m_Fields[index];
        if (!IsOptional(field) && FindSlot(field.FieldId) == nullptr) {
            QV_TRACE(TRACE_WARNING, FAC_EVENT_SOURCES, "FieldIdIsSet failed for fieldID:%u (%!STATUS!)",
                     unsigned(field.FieldId), STATUS_NOT_FOUND);
            m_Fields = nullptr;
            return STATUS_NOT_FOUND;
        }
    }
    // This reference belongs to the pointer handed out; the receiver has to release it.
    AddRef();
    *event = static_cast<IEvent *>(this);
    m_Fields = nullptr;
    return STATUS_SUCCESS;
}

// Nothing is left to do, as the values were stored in the record when they were set.
STATUS PopulateEvent::Marshal()
{
    return STATUS_SUCCESS;
}

bool PopulateEvent::IsPopulated()
{
    return true;
}

// Asks the given bus, which need not be the one the type was set with, for the list of this event
// type. On failure the record is left without a list.
STATUS PopulateEvent::FetchFieldList(IEventBus *bus)
{
    STATUS status = bus->GetEventTypeData(m_EventId, &m_FieldCount, &m_Fields);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't get event type data:%!STATUS!", status);
        m_FieldCount = 0;
        m_Fields = nullptr;
    }
    // Runs after a failure too, where the null list drops the index. With fields already set it
    // can't be rebuilt, so later calls scan the slots.
    IndexFieldList();
    return status;
}

// Adds a field to a record that may already be complete, under the same checks as before: fields
// set earlier can't be replaced. The fetched list stays in place until the next completion.
STATUS PopulateEvent::EnhanceFieldData(IEventBus *bus, uint32_t fieldId, const void *value)
{
    STATUS status = FetchFieldList(bus);
    if (QV_FAILED(status)) {
        return status;
    }
    status = SetFieldDataPrivate(bus, fieldId, value);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "SetFieldDataPrivate failed:%!STATUS!", status);
    }
    return status;
}

STATUS PopulateEvent::EnhanceFieldDataRaw(IEventBus *bus, uint32_t fieldId, const void *data, uint32_t size)
{
    STATUS status = FetchFieldList(bus);
    if (QV_FAILED(status)) {
        return status;
    }
    status = SetFieldDataRawPrivate(bus, fieldId, data, size);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "SetFieldDataRawPrivate failed:%!STATUS!", status);
    }
    return status;
}

// Fetches the list once for all pairs; if one fails, those before it remain set.
STATUS PopulateEvent::EnhanceFields(IEventBus *bus, const FieldPair *fields)
{
    STATUS status = FetchFieldList(bus);
    if (QV_FAILED(status)) {
        return status;
    }
    return SetFieldsPrivate(bus, fields, "Fast-population of field %x failed: %!STATUS!");
}

STATUS PopulateEventFactory(ComponentContext *owner, IObject **object)
{
    return PlainFactory<PopulateEvent>(owner, object);
}
