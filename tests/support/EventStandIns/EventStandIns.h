// Stand-ins for what event encoders and decoders talk to besides the bus (StandInBus.h): an event
// record with the record's rules (only listed fields, each set once, mandatory fields checked at
// completion; strings and buffers copied, tag collections referenced), a Uid service answering
// from tables, and a component manager that makes those records and real TagSets while it is
// published.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "IComponentManager.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "StandInBus.h"
#include "UidState.h"

// Statuses as the record's: a field the type does not list 0xC0000225, a field set twice
// 0xE003000E, a null value for a mandatory field 0xC000000D, a mandatory field unset at
// completion 0xC0000225.
class StandInEvent : public Implements<IPopulateEvent, IEvent> {
public:
    explicit StandInEvent(void *owner) : ObjectBase(owner) {}

    STATUS SetEventType(uint32_t eventId, IEventBus *bus) override;
    STATUS SetHookEventType(uint32_t, IEventBus *, UidState *) override { return STATUS_NOT_IMPLEMENTED; }
    STATUS SetHookEventTypeWithContext(uint32_t, IEventBus *, UidState *, uint64_t, uint64_t) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STATUS SetFields(const FieldPair *fields) override;
    STATUS SetFieldsList(const FieldPair *fields) override { return SetFields(fields); }
    STATUS FastPopulate(uint32_t, IEventBus *, IEvent **, const FieldPair *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STATUS FastPopulateList(uint32_t, IEventBus *, IEvent **, const FieldPair *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STATUS FastPopulateHookEvent(uint32_t, IEventBus *, UidState *, IEvent **, const FieldPair *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STATUS FastPopulateHookEventWithContext(uint32_t, IEventBus *, UidState *, uint64_t, uint64_t, IEvent **,
                                            const FieldPair *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STATUS SetFieldData(uint32_t fieldId, const void *value) override;
    STATUS SetFieldDataRaw(uint32_t, const void *, uint32_t) override { return STATUS_NOT_IMPLEMENTED; }
    const void *GetFieldPointer(uint32_t fieldId) override;
    uint32_t GetEventId() override { return m_EventId; }
    STATUS EventCompleted(IEvent **event) override;
    STATUS Marshal() override { return STATUS_SUCCESS; }
    bool IsPopulated() override { return true; }

    // The set field ids in the order they were set.
    const std::vector<uint32_t> &SetOrder() const { return m_Order; }

private:
    ~StandInEvent() override;

    struct Slot {
        uint16_t FieldType = 0;
        uint64_t Scalar = 0;
        std::u16string Text;
        UNICODE_STRING String = {};
        std::vector<uint8_t> Bytes;
        FieldBuffer Buffer = {};
        ITagCollection *Tags = nullptr;
    };

    uint32_t m_EventId = 0;
    IEventBus *m_Bus = nullptr;
    std::map<uint32_t, Slot> m_Slots;
    std::vector<uint32_t> m_Order;
};

// A new stand-in event of the type with the fields set; null (and a test failure for the caller to
// see through the status) when the type or a field is refused.
STATUS MakeStandInEvent(IEventBus *bus, uint32_t eventId, const std::vector<FieldPair> &fields,
                        IEvent **event);

class StandInUidState : public Implements<UidState> {
public:
    StandInUidState() : ObjectBase(nullptr) {}

    // GetUidForId(fieldId, any event, id) answers uid; a failure status instead when given.
    void Answer(uint16_t fieldId, uint64_t id, uint64_t uid, STATUS status = STATUS_SUCCESS)
    {
        m_Answers[{fieldId, id}] = {uid, status};
    }
    // GetIdForUid(idClass, uid) answers the lookup; a failure status instead when given. Unknown
    // pairs answer 0xC0000225, as the service does for a unique id it does not hold.
    void AnswerId(uint16_t idClass, uint64_t uid, UidLookup lookup, STATUS status = STATUS_SUCCESS)
    {
        m_Lookups[{idClass, uid}] = {lookup, status};
    }
    uint32_t Calls() const { return m_Calls; }

    STATUS GetUidForId(uint16_t fieldId, uint32_t eventId, uint64_t id, uint64_t *uid) override;
    STATUS GetIdForUid(uint16_t idClass, uint64_t uid, UidLookup *lookup) override;
    STATUS PropagateUid(uint16_t, uint32_t, uint64_t, uint64_t, uint64_t *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STATUS AcceptUid(uint16_t, uint32_t, uint64_t, uint64_t *) override { return STATUS_NOT_IMPLEMENTED; }

private:
    ~StandInUidState() override = default;

    std::map<std::pair<uint16_t, uint64_t>, std::pair<uint64_t, STATUS>> m_Answers;
    std::map<std::pair<uint16_t, uint64_t>, std::pair<UidLookup, STATUS>> m_Lookups;
    uint32_t m_Calls = 0;
};

// Publishes, for its life, a component manager that makes StandInEvent for the event record class
// and real TagSets; failOn makes that class's creation fail with 0xC000009A.
class StandInClasses {
public:
    explicit StandInClasses(uint32_t failOn = 0);
    ~StandInClasses();
    StandInClasses(const StandInClasses &) = delete;
    StandInClasses &operator=(const StandInClasses &) = delete;

private:
    IComponentManager *m_Manager;
};
