// The event interfaces. An event is an event id plus typed fields addressed by field id; the
// field types come from the event manifest of the bus the event travels on (IEventBus). Built-in
// events and PopulateEvent records (class 0x3F9) answer IEvent and IEnhanceEvent; producers fill
// records through IPopulateEvent and throw the IEvent view that EventCompleted hands out.
//
// A field value is passed as a pointer to it, and GetFieldPointer hands out a pointer of the same
// shape: for a scalar type the value itself (1 to 8 bytes), for a string type (FIELD_TYPE_STRING) a
// UNICODE_STRING, for a buffer type (FIELD_TYPE_BUFFER, FIELD_TYPE_BUFFER_16) a FieldBuffer, for
// the tag collection type (FIELD_TYPE_TAG_COLLECTION) an ITagCollection pointer; the FIELD_TYPE
// constants are in the manifest's header, EventManifest.h. Events copy strings and buffers and take
// a reference on tag collections, so the caller's values may go away once the call returns.
//
// The list forms take an array of FieldPair ended by field id 0; EventFields (below) builds one
// from (field id, value pointer) arguments with the types checked when the call is compiled.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <type_traits>

#include "ComponentModel.h"
#include "RtlTypes.h"

class IEventBus;
class ITagCollection;
class UidState;

// Field ids that every event or every host-activity event has.
inline constexpr uint32_t FIELD_ID_TIME_STAMP = 1;
inline constexpr uint32_t FIELD_ID_UPID = 2;
inline constexpr uint32_t FIELD_ID_UTID = 3;
// Not a field: GetFieldPointer answers it with the event's own 32-bit event id.
inline constexpr uint32_t FIELD_ID_EVENT_ID = 1386;

// Thrown on a bus once its configuration is in force; many components start their work on it.
inline constexpr uint32_t EVENT_ID_CONFIGURATION_LOADED = 0x308000AA;

// The value of a buffer field.
struct FieldBuffer {
    uint32_t Length;
    const void *Data;
};

// One (field id, value) pair of a list; a list ends with field id 0.
struct FieldPair {
    uint32_t FieldId;
    const void *Value;
};

class IEvent : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IEvent;

    virtual uint32_t GetEventId() = 0;
    // The field's value (shaped as described above), or null when the field is not set.
    virtual const void *GetFieldPointer(uint32_t fieldId) = 0;
    // Makes the event own everything its fields refer to, before it is thrown from inside a
    // receiver or queued.
    virtual STATUS Marshal() = 0;
    // True for PopulateEvent records, false for built-in events.
    virtual bool IsPopulated() = 0;

protected:
    ~IEvent() = default;
};

// Adds fields to an event that is already on its way; the bus gives the field types.
class IEnhanceEvent : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IEnhanceEvent;

    // A field already set: 0xE003000E, the first value stays.
    virtual STATUS EnhanceFieldData(IEventBus *bus, uint32_t fieldId, const void *value) = 0;
    // The value given as bytes: a string's characters, a buffer's contents, or the scalar itself.
    virtual STATUS EnhanceFieldDataRaw(IEventBus *bus, uint32_t fieldId, const void *data, uint32_t size) = 0;
    // EnhanceFieldData for each pair in order; stops at the first failure.
    virtual STATUS EnhanceFields(IEventBus *bus, const FieldPair *fields) = 0;

protected:
    ~IEnhanceEvent() = default;
};

// The general event record (class 0x3F9), in slot order. The record accepts only the fields its
// event type lists, and EventCompleted checks that every mandatory one is set. Statuses: a field
// the type does not list 0xC0000225; one field more than the type has, or a field the manifest
// does not describe, 0xC0000001; a field already set 0xE003000E; no value for a mandatory field
// 0xC000000D; a mandatory field unset at completion 0xC0000225.
class IPopulateEvent : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IPopulateEvent;

    virtual STATUS SetEventType(uint32_t eventId, IEventBus *bus) = 0;
    // SetHookEventTypeWithContext with the calling process and thread.
    virtual STATUS SetHookEventType(uint32_t eventId, IEventBus *bus, UidState *uidState) = 0;
    // Sets the type, then field 1 (the time stamp), 2 (the process's UPID; 0 when the Uid service
    // has none) and 3 (0).
    virtual STATUS SetHookEventTypeWithContext(uint32_t eventId, IEventBus *bus, UidState *uidState,
                                               uint64_t processId, uint64_t threadId) = 0;
    // SetFields and SetFieldsList set the pairs in order and stop at the first failure; the fields
    // set before it stay.
    virtual STATUS SetFields(const FieldPair *fields) = 0;
    virtual STATUS SetFieldsList(const FieldPair *fields) = 0;
    // SetEventType, SetFieldsList and EventCompleted in one call.
    virtual STATUS FastPopulate(uint32_t eventId, IEventBus *bus, IEvent **event,
                                const FieldPair *fields) = 0;
    virtual STATUS FastPopulateList(uint32_t eventId, IEventBus *bus, IEvent **event,
                                    const FieldPair *fields) = 0;
    // The same with the hook header first.
    virtual STATUS FastPopulateHookEvent(uint32_t eventId, IEventBus *bus, UidState *uidState, IEvent **event,
                                         const FieldPair *fields) = 0;
    virtual STATUS FastPopulateHookEventWithContext(uint32_t eventId, IEventBus *bus, UidState *uidState,
                                                    uint64_t processId, uint64_t threadId, IEvent **event,
                                                    const FieldPair *fields) = 0;
    // A null value sets nothing: success for an optional field, 0xC000000D for a mandatory one.
    virtual STATUS SetFieldData(uint32_t fieldId, const void *value) = 0;
    // The value given as bytes, as IEnhanceEvent::EnhanceFieldDataRaw.
    virtual STATUS SetFieldDataRaw(uint32_t fieldId, const void *data, uint32_t size) = 0;
    virtual const void *GetFieldPointer(uint32_t fieldId) = 0;
    virtual uint32_t GetEventId() = 0;
    // Checks the mandatory fields and hands out the IEvent view with a new reference.
    virtual STATUS EventCompleted(IEvent **event) = 0;

protected:
    ~IPopulateEvent() = default;
};

namespace EventFieldDetail {
template <class T>
concept FieldId = (std::integral<T> && !std::same_as<T, bool>) ||
                  (std::is_enum_v<T> && std::is_convertible_v<T, uint32_t>); // unscoped enumerations

template <class T>
concept FieldValue = std::is_pointer_v<T> || std::is_null_pointer_v<T>;

// Whether the arguments are (field id, value pointer) pairs; an odd count is refused separately.
template <class... Args> struct ArePairs : std::true_type {};
template <class Id, class Value, class... Rest>
struct ArePairs<Id, Value, Rest...>
    : std::bool_constant<FieldId<Id> && FieldValue<Value> && ArePairs<Rest...>::value> {};

template <class Id, class Value, class... Rest>
constexpr void Fill(FieldPair *out, Id id, Value value, Rest... rest)
{
    *out = FieldPair{uint32_t(id), static_cast<const void *>(value)};
    if constexpr (sizeof...(Rest) != 0) {
        Fill(out + 1, rest...);
    }
}
} // namespace EventFieldDetail

// The pair list of (field id, value pointer) arguments, ended by field id 0:
//
//     auto fields = EventFields(FIELD_ID_TIME_STAMP, &now, 15, &name);
//     status = populate->FastPopulate(eventId, bus, &event, fields.data());
//
// An odd argument count, an id that is not an integer (or unscoped enumerator), or a value that is
// not a pointer does not compile.
template <class... Args>
requires(sizeof...(Args) % 2 == 0 && EventFieldDetail::ArePairs<Args...>::value) constexpr std::array<
    FieldPair, sizeof...(Args) / 2 + 1> EventFields(Args... args)
{
    std::array<FieldPair, sizeof...(Args) / 2 + 1> pairs{};
    if constexpr (sizeof...(Args) != 0) {
        EventFieldDetail::Fill(pairs.data(), args...);
    }
    return pairs;
}
