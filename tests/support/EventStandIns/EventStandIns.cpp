/*
 * Keeps event fields in a map of slots, answers Uid queries from tables and creates objects by
 * class id, so that encoders and decoders run without the real services. A record needs its type
 * first, because setting a field and completing both look the type up on the bus again. Values are
 * copied into slots, and readers get pointers into those slots. StandInClasses publishes the
 * manager through which code under test obtains such records and real tag sets.
 */
#include "EventStandIns.h"

#include <cstring>

#include "EventManifest.h"
#include "HostServices.h"
#include "ITagSet.h"
#include "TagSet.h"

StandInEvent::~StandInEvent()
{
    // Only a collection slot holds a counted reference; text and bytes go with their containers.
    for (auto &[id, slot] : m_Slots) {
        if (slot.Tags != nullptr) {
            slot.Tags->Release();
        }
    }
}

STATUS StandInEvent::SetEventType(uint32_t eventId, IEventBus *bus)
{
    uint16_t count;
    const EventFieldEntry *fields;
    STATUS status = bus->GetEventTypeData(eventId, &count, &fields);
    // An unknown type leaves the former id and bus in place. The bus is kept without a reference,
    // so it must outlive the record's use.
    if (QV_SUCCESS(status)) {
        m_EventId = eventId;
        m_Bus = bus;
    }
    return status;
}

STATUS StandInEvent::SetFields(const FieldPair *fields)
{
    // Field id 0 ends the list. A failure stops the loop but keeps the fields set before it.
    for (; fields->FieldId != 0; fields++) {
        STATUS status = SetFieldData(fields->FieldId, fields->Value);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

STATUS StandInEvent::SetFieldData(uint32_t fieldId, const void *value)
{
    uint16_t count;
    const EventFieldEntry *fields;
    if (m_Bus == nullptr || QV_FAILED(m_Bus->GetEventTypeData(m_EventId, &count, &fields))) {
        return STATUS_UNSUCCESSFUL;
    }
    const EventFieldEntry *entry = nullptr;
    for (uint16_t i = 0; i < count && entry == nullptr; i++) {
        entry = fields[i].FieldId == fieldId ? &fields[i] : nullptr;
    }
    if (entry == nullptr) {
        return STATUS_NOT_FOUND;
    }
    const FIELD_DATA *data = m_Bus->GetFieldData(fieldId);
    if (data == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // This precedes the null check, so a second value for a set field is refused even when it is
    // null.
    if (m_Slots.count(fieldId) != 0) {
        return STATUS_QV_SET_FIELD_FAILED;
    }
    // A null optional value makes no slot: the field reads as absent and can still be set later.
    if (value == nullptr) {
        return (entry->Flags & EVENT_FIELD_OPTIONAL) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    Slot &slot = m_Slots[fieldId];
    slot.FieldType = data->FieldType;
    if (slot.FieldType & FIELD_TYPE_COLLECTION) {
        // The value is the address of a collection pointer, not the collection itself;
        // GetFieldPointer hands it out in the same form.
        slot.Tags = *static_cast<ITagCollection *const *>(value);
        slot.Tags->AddRef();
    } else if (slot.FieldType & FIELD_TYPE_STRING) {
        auto string = static_cast<const UNICODE_STRING *>(value);
        // Length counts bytes: 10 bytes make 5 characters.
        slot.Text.assign(reinterpret_cast<const char16_t *>(string->Buffer), string->Length / 2);
        // String points into this slot's own Text. That stays valid because map nodes do not move
        // when other fields are added; a container that moves its elements would break it.
        slot.String = {string->Length, string->Length, reinterpret_cast<WCHAR *>(slot.Text.data())};
    } else if ((slot.FieldType & FIELD_TYPE_BUFFER) || slot.FieldType == FIELD_TYPE_BUFFER_16) {
        auto buffer = static_cast<const FieldBuffer *>(value);
        auto bytes = static_cast<const uint8_t *>(buffer->Data);
        slot.Bytes.assign(bytes, bytes + buffer->Length);
        slot.Buffer = {buffer->Length, slot.Bytes.data()};
    } else {
        // Scalar has 8 bytes, which the type's size must not exceed. A 2-byte field fills the
        // first two and leaves the others zero.
        std::memcpy(&slot.Scalar, value, m_Bus->GetBaseFieldTypeSize(slot.FieldType));
    }
    m_Order.push_back(fieldId);
    return STATUS_SUCCESS;
}

const void *StandInEvent::GetFieldPointer(uint32_t fieldId)
{
    auto found = m_Slots.find(fieldId);
    if (found == m_Slots.end()) {
        return nullptr;
    }
    Slot &slot = found->second;
    if (slot.FieldType & FIELD_TYPE_COLLECTION) {
        return &slot.Tags;
    }
    if (slot.FieldType & FIELD_TYPE_STRING) {
        return &slot.String;
    }
    if ((slot.FieldType & FIELD_TYPE_BUFFER) || slot.FieldType == FIELD_TYPE_BUFFER_16) {
        return &slot.Buffer;
    }
    return &slot.Scalar;
}

STATUS StandInEvent::EventCompleted(IEvent **event)
{
    uint16_t count;
    const EventFieldEntry *fields;
    if (m_Bus == nullptr || QV_FAILED(m_Bus->GetEventTypeData(m_EventId, &count, &fields))) {
        return STATUS_UNSUCCESSFUL;
    }
    for (uint16_t i = 0; i < count; i++) {
        if ((fields[i].Flags & EVENT_FIELD_OPTIONAL) == 0 && m_Slots.count(fields[i].FieldId) == 0) {
            return STATUS_NOT_FOUND;
        }
    }
    // The completed event is this same object with one more reference, so the builder's and the
    // event's references are released separately.
    AddRef();
    *event = this;
    return STATUS_SUCCESS;
}

STATUS MakeStandInEvent(IEventBus *bus, uint32_t eventId, const std::vector<FieldPair> &fields,
                        IEvent **event)
{
    *event = nullptr;
    auto record = new StandInEvent(nullptr);
    if (record == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = record->SetEventType(eventId, bus);
    // The vector's size ends this loop, so no closing zero entry is needed. EventCompleted is not
    // called, so an unset mandatory field goes unreported.
    for (size_t i = 0; i < fields.size() && QV_SUCCESS(status); i++) {
        status = record->SetFieldData(fields[i].FieldId, fields[i].Value);
    }
    if (QV_SUCCESS(status)) {
        *event = record;
        return STATUS_SUCCESS;
    }
    // Dropping the only reference also releases the collections of fields already set.
    record->Release();
    return status;
}

STATUS StandInUidState::GetUidForId(uint16_t fieldId, uint32_t, uint64_t id, uint64_t *uid)
{
    m_Calls++;
    auto found = m_Answers.find({fieldId, id});
    if (found == m_Answers.end()) {
        *uid = 0;
        return STATUS_NOT_FOUND;
    }
    *uid = found->second.first;
    // The table's uid is written even when its status is a failure, unlike GetIdForUid, which
    // leaves the lookup zeroed then.
    return found->second.second;
}

STATUS StandInUidState::GetIdForUid(uint16_t idClass, uint64_t uid, UidLookup *lookup)
{
    m_Calls++;
    *lookup = {};
    auto found = m_Lookups.find({idClass, uid});
    if (found == m_Lookups.end()) {
        return STATUS_NOT_FOUND;
    }
    if (QV_SUCCESS(found->second.second)) {
        *lookup = found->second.first;
    }
    return found->second.second;
}

namespace {
class StandInManager : public Implements<IComponentManager> {
public:
    explicit StandInManager(uint32_t failOn) : ObjectBase(nullptr), m_FailOn(failOn) {}

    STATUS InitializeComponents(const ConfigRoot *, ComponentContext **context) override
    {
        *context = nullptr;
        return STATUS_NOT_IMPLEMENTED;
    }
    void UninitializeComponents(ComponentContext *) override {}
    STATUS CreateInstanceWithLicense(ComponentToken, ComponentContext *context, uint32_t classId,
                                     uint32_t interfaceId, void **object) override
    {
        *object = nullptr;
        // Tested before the class is looked at, so a class chosen to fail never reaches its
        // factory.
        if (classId == m_FailOn) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        IObject *made = nullptr;
        if (classId == CLSID_PopulateEvent) {
            made = new StandInEvent(context);
        } else if (classId == CLSID_TagSet) {
            STATUS status = TagSetFactory(context, &made);
            if (QV_FAILED(status)) {
                return status;
            }
        } else {
            return STATUS_NOINTERFACE;
        }
        if (made == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The query takes the caller's reference and Release drops the creation one; if the query
        // fails, that destroys the object.
        STATUS status = made->QueryInterface(interfaceId, object);
        made->Release();
        return status;
    }

private:
    ~StandInManager() override = default;
    uint32_t m_FailOn;
};
} // namespace

StandInClasses::StandInClasses(uint32_t failOn) : m_Manager(new StandInManager(failOn))
{
    PublishComponentManager(m_Manager);
}

StandInClasses::~StandInClasses()
{
    // Withdrawn before the release, so the published pointer never outlasts this reference.
    WithdrawComponentManager(m_Manager);
    m_Manager->Release();
}
