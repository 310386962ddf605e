// The event bus as components see it: the interfaces of the bus (throwing events, questions about
// event types and fields, its stop state, the configuration manager's private view) and the
// contracts the bus calls on the components a configuration names (filters, receivers, event
// sources). Which receiver sees which event behind which filters is fixed by the configuration;
// nothing subscribes at run time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ComponentModel.h"

class IEvent;
class IComponentManager;
struct QvEvent;
struct BusDescription;
struct ConfigComponentRecord;
struct EventInfoManifest;
struct EventFieldEntry;
struct FIELD_DATA;

class IEventBus;

// Bytes of per-dispatch scratch space a filter or receiver may use during one call.
inline constexpr size_t DISPATCH_SCRATCH_SIZE = 96;

// What a filter or receiver gets with each event: the bus that routes it and scratch space
// (zeroed per throw for synchronous dispatch; not cleared for pooled dispatch).
struct DispatchContext {
    IEventBus *Bus;
    void *Scratch; // DISPATCH_SCRATCH_SIZE bytes
};

// Operations in slot order after the five IObject operations.
class IEventBus : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IEventBus;

    // Routes the event; the bus takes over the caller's reference. Called while the thread is
    // routing another event on this bus, the event is routed completely before that event's next
    // step. STATUS_QV_EVENT_NOT_ROUTED for an event no route takes.
    virtual STATUS QVThrow(IEvent *event) = 0;
    // As QVThrow, without marshalling; from inside a throw the event is routed after the event
    // now being routed on this thread has finished. Takes over the reference.
    virtual STATUS ThrowImmediate(IEvent *event) = 0;
    // Queues the event for a later QVThrow on this bus by the thread of queue 0 or 1; events of
    // one queue are thrown in order. Takes over the reference, also on failure.
    virtual STATUS QVAsyncEventThrow(IEvent *event, uint32_t queueIndex) = 0;
    // 1 when the calling thread is inside a throw of this bus, else 0.
    virtual uint8_t IsThrowInProgress() = 0;
    // STATUS_QV_EVENT_ROUTED when some route takes the event id, else STATUS_QV_EVENT_NOT_ROUTED.
    virtual STATUS IsEventNeeded(uint32_t eventId) = 0;
    // The event type's fields; STATUS_NOT_FOUND for an id the manifest does not list.
    virtual STATUS GetEventTypeData(uint32_t eventId, uint16_t *fieldCount,
                                    const EventFieldEntry **fields) = 0;
    // The field's FIELD_DATA, or null (logged) for field 0 and unknown ids.
    virtual const FIELD_DATA *GetFieldData(uint32_t fieldId) = 0;
    // The type's two attribute bytes; STATUS_NOT_FOUND for an id the manifest does not list.
    virtual STATUS GetEventTypeAttributes(uint32_t eventId, uint8_t *attributeA, uint8_t *attributeB) = 0;
    // The size of a value of the FieldType; 0 for a type without a size.
    virtual uint32_t GetBaseFieldTypeSize(uint16_t fieldType) = 0;
    virtual STATUS GetFieldSizeByFieldId(uint32_t fieldId, uint32_t *size) = 0;
    virtual STATUS GetFieldTypeByFieldId(uint32_t fieldId, uint16_t *fieldType) = 0;
    // 1 when the event's type lists the field as optional, else 0.
    virtual uint8_t IsOptionalField(IEvent *event, uint32_t fieldId) = 0;
    // Two operations this platform does not support: STATUS_NOT_IMPLEMENTED.
    virtual STATUS ReservedOperation1() = 0;
    virtual STATUS ReservedOperation2() = 0;

protected:
    ~IEventBus() = default;
};

// Long-running components wait on the stop event to end their work when their bus retires.
class IEventBusStopState : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IEventBusStopState;

    // The bus's manual-reset stop event; it lives as long as the bus.
    virtual STATUS GetStopEvent(QvEvent **event) = 0;
    virtual uint8_t IsStopSignaled() = 0;

protected:
    ~IEventBusStopState() = default;
};

// The view with one operation that clears its three out-values and answers STATUS_NOT_IMPLEMENTED.
class IEventBusUnsupported : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_EventBusUnsupported;

    virtual STATUS QueryUnsupported(uint64_t *first, uint64_t *second, uint64_t *third) = 0;

protected:
    ~IEventBusUnsupported() = default;
};

// The configuration a bus was built from, for components that check the lists of their block
// against the blob it lies in (the lists a block points to are not checked by the blob's reader).
class IEventBusConfiguration : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IEventBusConfiguration;

    // The fixed-up blob, its header first, and its size; STATUS_NOT_FOUND before the bus is built.
    virtual STATUS GetConfigurationBlob(const void **blob, uint32_t *size) = 0;

protected:
    ~IEventBusConfiguration() = default;
};

// The configuration manager's view: building, activating and retiring a bus.
class IEventBusPrivate : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IEventBusPrivate;

    // Starts the event sources; a source that fails to start does not stop activation.
    virtual STATUS Activate() = 0;
    // Stops the sources that started.
    virtual void Deactivate() = 0;
    virtual void MarkCurrent() = 0;
    // Makes every component the configuration names; on failure the bus has released all it made.
    // The blob (the fixed-up configuration, header first) and the context must outlive the bus.
    virtual STATUS InitializeEventBus(IComponentManager *manager, ComponentToken token,
                                      ComponentContext *context, const BusDescription *bus,
                                      uint32_t singletonCount, const ConfigComponentRecord *singletons,
                                      const EventInfoManifest *manifest, const void *blob) = 0;
    // Commits (or, without commit, aborts) the staged configurations of two-phase components and
    // hands shared components to this bus's context.
    virtual void CommitSingletons(bool commit) = 0;
    // Sets the stop event.
    virtual void SignalBusStop() = 0;
    virtual void UninitializeEventBus() = 0;

protected:
    ~IEventBusPrivate() = default;
};

class IFilter : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IFilter;

    // Non-zero: the event passes. Evaluated at most once per throw, so it must have no side
    // effect a second evaluation would need.
    virtual uint8_t Evaluate(DispatchContext *dispatch, IEvent *event) = 0;

protected:
    ~IFilter() = default;
};

// A receiver answers IEventConsumer or IActor; the bus calls only IEventConsumer when it has both.
// The status of a dispatch is never inspected. A receiver that keeps the event takes a reference.
class IActor : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IActor;

    // route: the low 32 bits of the configuration's route value.
    virtual STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) = 0;

protected:
    ~IActor() = default;
};

class IEventConsumer : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IEventConsumer;

    virtual STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, uint64_t route) = 0;

protected:
    ~IEventConsumer() = default;
};

// An event source. Sources derive from EventSource (EventSource.h), through which the bus starts
// and stops them with counting; Start and Stop are the source's own work.
class IEventSource : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IEventSource;

    virtual STATUS Start() = 0;
    virtual STATUS Stop() = 0;

protected:
    ~IEventSource() = default;
};
