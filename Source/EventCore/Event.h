// Built-in events: the events the agent core builds itself (BusInitialization, the
// configuration-loaded events, the error event). An Event carries its event id and the fields
// that enhancers add through IEnhanceEvent, each a FieldEntry owning a copy of its value; a
// derived event keeps its most important fields as members and answers those ids first.
#pragma once

#include <cstdint>

#include "FieldValue.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "ListEntry.h"
#include "ObjectBase.h"

inline constexpr uint32_t EVENT_ID_USER_MODE_CONFIGURATION_LOADED = 0x3080038D;
inline constexpr uint32_t EVENT_ID_BUS_INITIALIZATION = 0x30800126;

// One added field. A string's characters (with a terminating zero) or a buffer's bytes follow the
// entry in the same allocation.
struct FieldEntry {
    LIST_ENTRY Link;
    uint16_t FieldId;
    uint16_t FieldType;
    FieldValue Value;
};

// BusInitialization is a plain Event: new Event(owner, EVENT_ID_BUS_INITIALIZATION).
class Event : public Implements<IEvent, IEnhanceEvent> {
public:
    Event(void *owner, uint32_t eventId);

    uint32_t GetEventId() override;
    const void *GetFieldPointer(uint32_t fieldId) override;
    // Added fields own their values already.
    STATUS Marshal() override;
    bool IsPopulated() override;

    // Any field the bus's manifest describes may be added, once.
    STATUS EnhanceFieldData(IEventBus *bus, uint32_t fieldId, const void *value) override;
    STATUS EnhanceFieldDataRaw(IEventBus *bus, uint32_t fieldId, const void *data, uint32_t size) override;
    STATUS EnhanceFields(IEventBus *bus, const FieldPair *fields) override;

protected:
    ~Event() override;

    // A derived event's member field, or null when the id is not one of its members.
    virtual const void *GetMemberField(uint32_t fieldId);

private:
    uint32_t m_EventId;
    LIST_ENTRY m_Fields; // of FieldEntry, in the order they were added
};
