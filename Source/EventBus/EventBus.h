// The event bus (class 0x3EC): the running form of one configuration. It owns the components the
// configuration names (singletons, restricted interfaces, receivers, filters, event sources),
// routes every event thrown on it through filters to receivers, on the throwing thread or through
// its dispatch pool, and answers questions about event types and fields from the configuration's
// manifest. The configuration manager builds, activates and retires buses through
// IEventBusPrivate.
//
// The bus's last reference must not be dropped on one of its own queue threads (the configuration
// manager drops it only once it holds the only one).
#pragma once

#include <cstdint>

#include "ComponentContracts.h"
#include "ConfigBlob.h"
#include "EventBusHelpers.h"
#include "IEventBus.h"
#include "Lookaside.h"
#include "QvCallbacks.h"
#include "QvEvent.h"

class Queue;

// Workers of the dispatch pool for this many configured processors: max(4, processors / 4 + 2),
// at most 12.
uint32_t DispatchPoolWorkers(uint32_t processors);

class EventBus : public Implements<IEventBus, IEventBusStopState, IEventBusUnsupported, IEventBusPrivate,
                                   IEventBusConfiguration> {
public:
    explicit EventBus(ComponentContext *owner) : ObjectBase(owner) {}

    STATUS QueryInterface(uint32_t interfaceId, void **object) override
    {
        return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
    }

    // IEventBus
    STATUS QVThrow(IEvent *event) override;
    STATUS ThrowImmediate(IEvent *event) override;
    STATUS QVAsyncEventThrow(IEvent *event, uint32_t queueIndex) override;
    uint8_t IsThrowInProgress() override;
    STATUS IsEventNeeded(uint32_t eventId) override;
    STATUS GetEventTypeData(uint32_t eventId, uint16_t *fieldCount, const EventFieldEntry **fields) override;
    const FIELD_DATA *GetFieldData(uint32_t fieldId) override;
    STATUS GetEventTypeAttributes(uint32_t eventId, uint8_t *attributeA, uint8_t *attributeB) override;
    uint32_t GetBaseFieldTypeSize(uint16_t fieldType) override;
    STATUS GetFieldSizeByFieldId(uint32_t fieldId, uint32_t *size) override;
    STATUS GetFieldTypeByFieldId(uint32_t fieldId, uint16_t *fieldType) override;
    uint8_t IsOptionalField(IEvent *event, uint32_t fieldId) override;
    STATUS ReservedOperation1() override;
    STATUS ReservedOperation2() override;

    // IEventBusStopState
    STATUS GetStopEvent(QvEvent **event) override;
    uint8_t IsStopSignaled() override;

    // IEventBusUnsupported
    STATUS QueryUnsupported(uint64_t *first, uint64_t *second, uint64_t *third) override;

    // IEventBusConfiguration
    STATUS GetConfigurationBlob(const void **blob, uint32_t *size) override;

    // IEventBusPrivate
    STATUS Activate() override;
    void Deactivate() override;
    void MarkCurrent() override;
    STATUS InitializeEventBus(IComponentManager *manager, ComponentToken token, ComponentContext *context,
                              const BusDescription *bus, uint32_t singletonCount,
                              const ConfigComponentRecord *singletons, const EventInfoManifest *manifest,
                              const void *blob) override;
    void CommitSingletons(bool commit) override;
    void SignalBusStop() override;
    void UninitializeEventBus() override;

    // What the throw loop (EventBusHelpers.cpp) calls back: a receiver on this thread, a filter, a
    // queue item holding references for a pooled dispatch (or null, logged), and the hand-over of
    // a throw's chain of pooled dispatches.
    void DispatchNow(uint32_t receiver, IEvent *event, uint64_t routeValue, void *scratch)
    {
        DispatchContext dispatch{this, scratch};
        const ReceiverEntry &entry = m_Receivers[receiver];
        if (entry.Consumer != nullptr) {
            entry.Consumer->ProcessEvent(&dispatch, event, routeValue);
        } else {
            entry.Actor->ProcessEvent(&dispatch, event, ULONG(routeValue));
        }
    }
    IFilter *Filter(uint16_t index) const { return m_Filters[index].Filter; }
    BusQueueItem *MakeDeferred(uint16_t receiver, IEvent *event, uint64_t routeValue);
    void Flush(BusQueueItem *chain);

protected:
    ~EventBus() override;

private:
    struct RestrictedEntry {
        uint32_t ClassId;
        uint32_t InterfaceId;
        IObject *Component;
        void *Interface;
    };
    struct ReceiverEntry {
        IActor *Actor;
        IEventConsumer *Consumer;
        uint32_t ClassId;
    };
    struct FilterEntry {
        IFilter *Filter;
        uint32_t ClassId;
    };
    struct SourceEntry {
        IEventSource *Source;
        STATUS StartStatus;
        uint32_t ClassId;
    };
    // A component whose staged configuration or ownership waits for CommitSingletons.
    struct PendingSingleton {
        PendingSingleton *Next;
        ISingleton *Singleton;
        IConfigurable2 *Configurable;
        const void *Block;
        size_t Size;
    };

    // Building (EventBusBuild.cpp).
    STATUS InitializeQueues();
    STATUS InitializeSingletons(uint32_t count, const ConfigComponentRecord *records);
    STATUS InitializeRestrictedInterfaces();
    STATUS InitializeEventReceivers();
    STATUS InitializeFilters();
    STATUS InitializeEventSources();
    STATUS ConfigureComponent(IObject *component, std::span<const uint8_t> block);
    STATUS Instantiate(uint32_t classId, std::span<const uint8_t> block, std::span<const ConfigU16> pushes,
                       uint32_t interfaceId, void **object);
    STATUS PushInterfaces(IObject *component, std::span<const ConfigU16> indexes);
    // A zeroed array; a failure is logged with the message (which takes the status).
    template <class Entry> Entry *AllocateEntries(size_t count, const char *failure);
    void ReleaseSources();

    // Throwing (EventBus.cpp). ThrowImmediate with the calling thread's root context (or null).
    STATUS Throw(QVThrowContext *root, IEvent *event);
    // A root context up to this size is made on the throwing thread's stack.
    static constexpr size_t ROOT_CONTEXT_STACK_BYTES = 2048;
    void FreeItem(BusQueueItem *item);
    static void PoolWork(LIST_ENTRY *item, uint8_t cancelled, void *context);
    static void AsyncWork(LIST_ENTRY *item, uint8_t cancelled, void *context);

    IComponentManager *m_Manager = nullptr;
    ComponentToken m_Token = nullptr;
    ComponentContext *m_Context = nullptr;
    const BusDescription *m_Bus = nullptr;
    const EventInfoManifest *m_Manifest = nullptr;
    const void *m_Blob = nullptr;
    ThrowTables m_Tables{};

    IObject **m_Singletons = nullptr;
    uint32_t m_SingletonCount = 0;
    PendingSingleton *m_Pending = nullptr;
    RestrictedEntry *m_Restricted = nullptr;
    uint32_t m_RestrictedCount = 0;
    ReceiverEntry *m_Receivers = nullptr;
    uint32_t m_ReceiverCount = 0;
    FilterEntry *m_Filters = nullptr;
    uint32_t m_FilterCount = 0;
    SourceEntry *m_Sources = nullptr;
    uint32_t m_SourceCount = 0;

    QvEvent m_StopEvent{};
    bool m_StopEventMade = false;
    Queue *m_Pool = nullptr;
    Queue *m_Async[2] = {nullptr, nullptr};
    LookasideList m_QueueItems{};
    bool m_QueueItemsMade = false;
    ContextHeap m_Contexts;
    bool m_ContextsMade = false;

    bool m_Active = false;
    bool m_Current = false;
    CallbackHandle m_Tracing = nullptr;
};
