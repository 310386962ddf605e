// The general event record (class 0x3F9): a producer gives it an event id and the bus whose
// manifest describes that id, sets the fields the type lists (each value copied, or for a tag
// collection referenced, when it is set), and completes it, which checks that every mandatory
// field is set and hands out the IEvent view for the throw. The hook forms also set the header
// fields every host-activity event carries: the time stamp, the process's UPID and the UTID.
//
// A record is filled by one thread and has no lock; once completed it is read by receivers and
// may be enhanced on the dispatching thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "FieldValue.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "ObjectBase.h"

struct EventFieldEntry;

// A record holds the slots of a type of up to this many fields itself (every type but the largest
// few); a longer type takes a slot array from the pool.
inline constexpr uint32_t POPULATE_EVENT_INLINE_SLOTS = 24;
// Bytes inside a record for the copies of texts and buffers: short values (paths, command lines)
// are copied there, longer ones and those that no longer fit into blocks from the pool.
inline constexpr uint32_t POPULATE_EVENT_COPY_BYTES = 256;

// One set field.
struct SetFieldSlot {
    uint16_t FieldId;
    uint16_t FieldType;
    FieldValue Value;
};

// QueryInterface answers IPopulateEvent and IEnhanceEvent; the IEvent view is what
// EventCompleted hands out.
class PopulateEvent : public Implements<IPopulateEvent, IEnhanceEvent>, public IEvent {
public:
    explicit PopulateEvent(ComponentContext *owner) : ObjectBase(owner) {}

    // IPopulateEvent
    STATUS SetEventType(uint32_t eventId, IEventBus *bus) override;
    STATUS SetHookEventType(uint32_t eventId, IEventBus *bus, UidState *uidState) override;
    STATUS SetHookEventTypeWithContext(uint32_t eventId, IEventBus *bus, UidState *uidState,
                                       uint64_t processId, uint64_t threadId) override;
    STATUS SetFields(const FieldPair *fields) override;
    STATUS SetFieldsList(const FieldPair *fields) override;
    STATUS FastPopulate(uint32_t eventId, IEventBus *bus, IEvent **event, const FieldPair *fields) override;
    STATUS FastPopulateList(uint32_t eventId, IEventBus *bus, IEvent **event,
                            const FieldPair *fields) override;
    STATUS FastPopulateHookEvent(uint32_t eventId, IEventBus *bus, UidState *uidState, IEvent **event,
                                 const FieldPair *fields) override;
    STATUS FastPopulateHookEventWithContext(uint32_t eventId, IEventBus *bus, UidState *uidState,
                                            uint64_t processId, uint64_t threadId, IEvent **event,
                                            const FieldPair *fields) override;
    STATUS SetFieldData(uint32_t fieldId, const void *value) override;
    STATUS SetFieldDataRaw(uint32_t fieldId, const void *data, uint32_t size) override;
    // Also IEvent's.
    const void *GetFieldPointer(uint32_t fieldId) override;
    uint32_t GetEventId() override;
    STATUS EventCompleted(IEvent **event) override;

    // IEvent: values are owned from the moment they are set.
    STATUS Marshal() override;
    bool IsPopulated() override;

    // IEnhanceEvent: bounded by the type's fields like the setters.
    STATUS EnhanceFieldData(IEventBus *bus, uint32_t fieldId, const void *value) override;
    STATUS EnhanceFieldDataRaw(IEventBus *bus, uint32_t fieldId, const void *data, uint32_t size) override;
    STATUS EnhanceFields(IEventBus *bus, const FieldPair *fields) override;

protected:
    ~PopulateEvent() override;

private:
    STATUS SetFieldDataPrivate(IEventBus *bus, uint32_t fieldId, const void *value);
    STATUS SetFieldDataRawPrivate(IEventBus *bus, uint32_t fieldId, const void *data, uint32_t size);
    STATUS SetFieldsPrivate(IEventBus *bus, const FieldPair *fields, const char *failure);
    STATUS SetFieldsAndComplete(const FieldPair *fields, IEvent **event);
    // SetEventType, then SetFieldsAndComplete: each step's failure logged where it happens.
    STATUS SetTypeFieldsAndComplete(uint32_t eventId, IEventBus *bus, IEvent **event,
                                    const FieldPair *fields);
    STATUS FetchFieldList(IEventBus *bus);
    STATUS FastPopulateHookEventWithContextList(uint32_t eventId, IEventBus *bus, UidState *uidState,
                                                uint64_t processId, uint64_t threadId, IEvent **event,
                                                const FieldPair *fields);
    const SetFieldSlot *FindSlot(uint32_t fieldId) const;
    STATUS StoreFieldValue(SetFieldSlot *slot, uint32_t typeSize, const void *value);
    void ReleaseFieldValue(SetFieldSlot *slot);
    // Room for a copy of `size` bytes in the record (even-aligned), or null when it does not fit.
    void *TakeCopySpace(uint32_t size);
    bool IsCopySpace(const void *data) const;
    // The first entry of the type's list with the field id, or null.
    const EventFieldEntry *FindField(uint32_t fieldId);
    void IndexFieldList();
    bool IsFieldSet(uint32_t fieldId, const EventFieldEntry *field) const;

    uint32_t m_EventId = 0;
    IEventBus *m_Bus = nullptr; // not referenced: the bus outlives the events thrown on it
    // The type's field list; forgotten at completion and fetched again by the enhance operations.
    uint16_t m_FieldCount = 0;
    const EventFieldEntry *m_Fields = nullptr;
    // One slot per field of the type, set up when the type is set: m_InlineSlots for a short type,
    // so that filling a record takes no allocation besides the record itself, or an array from
    // the pool. Only used slots are ever read.
    SetFieldSlot *m_Slots = nullptr;
    uint32_t m_SlotCount = 0;
    uint32_t m_SlotsUsed = 0;
    // Where the next slot search starts: after the slot found last (readers may share a record).
    mutable std::atomic<uint32_t> m_SlotHint{0};
    // Whether a used slot holds a copy or a reference to release (not only scalars).
    bool m_OwnsValues = false;
    // For a list of at most 64 fields whose ids are all distinct (known without comparing every
    // pair), which covers every type the configuration tool writes: a bit per list position for
    // the mandatory fields and for the fields set, so the duplicate check and the completion check
    // need no search, and the position after the last field set, where producers that set fields
    // in list order find the next one. Any other list is searched, as the bits would not tell
    // which of two equal ids counts.
    const EventFieldEntry *m_IndexedFields = nullptr; // the list the bits describe
    uint64_t m_MandatoryBits = 0;
    uint64_t m_SetBits = 0;
    uint32_t m_NextPosition = 0;
    SetFieldSlot m_InlineSlots[POPULATE_EVENT_INLINE_SLOTS];
    uint32_t m_CopyBytesUsed = 0;
    alignas(8) uint8_t m_CopySpace[POPULATE_EVENT_COPY_BYTES];
};

// The class factory (class 0x3F9): a new record per request.
STATUS PopulateEventFactory(ComponentContext *owner, IObject **object);
