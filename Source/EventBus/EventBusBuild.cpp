// Building, activating and retiring a bus: the components a configuration names, in the order
// the configuration manager relies on, and their release in reverse.
#include <unistd.h>

#include <cstring>

#include "EventBus.h"
#include "EventSource.h"
#include "HostServices.h"
#include "IComponentManager.h"
#include "Queue.h"
#include "Trace.h"

namespace {
// The tag marks the bus's own pool blocks: the component arrays and the pending entries. FreePool
// is given the same tag as AllocatePool, so a block made with one tag must be freed with it.
constexpr uint32_t BUS_TAG = PoolTag("QVeb");
constexpr uint32_t QUEUE_ITEM_TAG = PoolTag("QVqe");
// The largest count whose array of 8-byte pointers still has a size below 2^32: 0x1FFFFFFF * 8 =
// 0xFFFFFFF8. InitializeSingletons refuses larger counts before it allocates anything.
constexpr uint32_t SINGLETON_COUNT_LIMIT = 0x1FFFFFFF;

// The callback that Activate registers under the activation key. It ignores its three arguments;
// what the bus needs from the registration is the handle, which Deactivate gives back.
void NoTracing(uint32_t, void *, void *) {}

uint32_t ConfiguredProcessors()
{
    // sysconf returns -1 on failure, which is taken as one processor, so DispatchPoolWorkers gets
    // at least 1. The count covers configured processors, including those now offline.
    long count = sysconf(_SC_NPROCESSORS_CONF);
    return count > 0 ? uint32_t(count) : 1;
}

// The frames a throw needs: the deepest route among the routed events that have route items.
uint32_t RouteStackFrames(const BusDescription &bus)
{
    // The result is at least 1, since a context works on frame 0 even when no filter list nests.
    // Routes without items are passed over because ContextHeap::Create turns their events away
    // before any frame is used. Item counts 4, 0 and 2 with depths 2, 9 and 3 give 3 frames: a top
    // list and two nested levels, after which CanNest ends the route.
    uint32_t frames = 1;
    for (const ConfigRouteEntry &route : ConfigRoutes(bus)) {
        if (route.ItemCount != 0 && route.MaxDepth > frames) {
            frames = route.MaxDepth;
        }
    }
    return frames;
}

EventSource *AsEventSource(IEventSource *source)
{
    // Null when the source implements IEventSource without deriving from EventSource. Activate
    // records that as STATUS_NOINTERFACE, and Deactivate uses the result only for sources that
    // started, so it needs no null check.
    return dynamic_cast<EventSource *>(source);
}
} // namespace

// Zeroing is part of the contract, not a convenience: DispatchNow and UninitializeEventBus tell a
// consumer from an actor by a null Consumer pointer. The caller owns the array, raises its own
// count as entries become complete, and leaves the freeing to UninitializeEventBus or
// ReleaseSources.
template <class Entry> Entry *EventBus::AllocateEntries(size_t count, const char *failure)
{
    auto *entries = static_cast<Entry *>(AllocatePool(NonPagedPool, count * sizeof(Entry), BUS_TAG));
    if (entries == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, failure, STATUS_INSUFFICIENT_RESOURCES);
        return nullptr;
    }
    std::memset(static_cast<void *>(entries), 0, count * sizeof(Entry));
    return entries;
}

// Each step runs only while the status is a success, so the first failure skips the rest and ends
// in one UninitializeEventBus call, which copes with a bus built to any point. The bus, manifest
// and blob are kept as pointers, not copied, so their memory must outlive this object. Success
// leaves the bus inactive, with staged component configuration still waiting for CommitSingletons
// and then Activate.
STATUS EventBus::InitializeEventBus(IComponentManager *manager, ComponentToken token,
                                    ComponentContext *context, const BusDescription *bus,
                                    uint32_t singletonCount, const ConfigComponentRecord *singletons,
                                    const EventInfoManifest *manifest, const void *blob)
{
    m_Manager = manager;
    m_Blob = blob;
    m_Token = token;
    m_Context = context;
    m_Bus = bus;
    m_Manifest = manifest;
    STATUS status = STATUS_SUCCESS;
    // A bus without dispatches could never reach a receiver, so it is refused before any resource
    // is made.
    if (bus->DispatchCount == 0) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "No dispatches present in config!");
        status = STATUS_INVALID_PARAMETER;
    }
    if (QV_SUCCESS(status)) {
        m_StopEventMade = QV_SUCCESS(QvInitializeEvent(&m_StopEvent, true, false));
        if (!m_StopEventMade) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't allocate stop event");
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (QV_SUCCESS(status) && manifest == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "EventInfoManifest should not be NULL");
        status = STATUS_INVALID_PARAMETER;
    }
    if (QV_SUCCESS(status)) {
        // The last two values are bitmap lengths in 32-bit words, rounded up: 32 dispatches need
        // (32 + 31) / 32 = 1 word, 33 need 2, and zero filters need none. Together with the frame
        // count they fix the size of every throw context, so they must be final before the context
        // heap is initialized.
        m_Tables = ThrowTables{this,
                               bus,
                               bus->FilterCount,
                               bus->DispatchCount,
                               bus->FilterListCount,
                               RouteStackFrames(*bus),
                               (uint32_t(bus->DispatchCount) + 31) / 32,
                               (uint32_t(bus->FilterCount) + 31) / 32};
        // Set before the call on purpose. ContextHeap keeps its own flag for its lookaside list,
        // so Uninitialize may follow an Initialize that failed halfway.
        m_ContextsMade = true;
        status = m_Contexts.Initialize(m_Tables);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't initialize context heap: %!STATUS!", status);
        }
    }
    if (QV_SUCCESS(status)) {
        status = InitializeQueues();
    }
    if (QV_SUCCESS(status) && singletonCount != 0) {
        status = InitializeSingletons(singletonCount, singletons);
    }
    // Restricted interfaces must exist before receivers, filters and sources are built, because
    // PushInterfaces looks them up by index in m_Restricted. In any other order each pushed index
    // would be out of range and fail the build.
    if (QV_SUCCESS(status)) {
        status = InitializeRestrictedInterfaces();
    }
    if (QV_SUCCESS(status)) {
        status = InitializeEventReceivers();
    }
    if (QV_SUCCESS(status)) {
        status = InitializeFilters();
    }
    if (QV_SUCCESS(status)) {
        status = InitializeEventSources();
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Error from InitializeEventBus: %!STATUS!", status);
        UninitializeEventBus();
    }
    return status;
}

// Hands out the bus's own pointer without a copy. A bus built without a blob gives a null pointer,
// size 0 and STATUS_NOT_FOUND, so both outputs are written in either case.
STATUS EventBus::GetConfigurationBlob(const void **blob, uint32_t *size)
{
    *blob = m_Blob;
    *size = m_Blob != nullptr ? uint32_t(GetConfigHeader(m_Blob)->TotalSize) : 0;
    return m_Blob != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

// The lookaside list comes first because it supplies the items the queues carry. On a failure the
// parts already made stay in place, and UninitializeEventBus finds them through m_QueueItemsMade
// and the non-null queue pointers.
STATUS EventBus::InitializeQueues()
{
    STATUS status = QvInitializeLookasideList(&m_QueueItems, nullptr, nullptr, NonPagedPool, 0,
                                              sizeof(BusQueueItem), QUEUE_ITEM_TAG, 0);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't init lookaside: %!STATUS!", status);
        return status;
    }
    m_QueueItemsMade = true;
    // The worker count follows the processors: 8 give 8 / 4 + 2 = 4 workers, 16 give 6, and 64
    // would give 18 but are held to 12.
    status = CreateQueueInstance(PoolWork, DispatchPoolWorkers(ConfiguredProcessors()), 0, 0, this, &m_Pool);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't create Queue: %!STATUS!", status);
        return status;
    }
    for (Queue *&queue : m_Async) {
        // One worker for each asynchronous queue, where the pool above takes several, so two items
        // of the same queue are not worked on side by side.
        status = CreateQueueInstance(AsyncWork, 1, 0, 0, this, &queue);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't create async event queue: %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Gives a component its configuration block in one of two ways. IConfigurable2 is preferred: it
// only stages the block now and takes effect in CommitSingletons, so a failed build can still be
// undone. Plain IConfigurable applies the block at once and leaves nothing to abort. A component
// with a block but neither interface fails; one with an empty block and no ISingleton succeeds
// untouched.
STATUS EventBus::ConfigureComponent(IObject *component, std::span<const uint8_t> block)
{
    ISingleton *singleton = nullptr;
    IConfigurable2 *staged = nullptr;
    // The status is dropped because most of the function treats ISingleton as optional; the null
    // pointer alone tells that the component lacks it.
    QueryInterfaceAs(component, &singleton);
    STATUS status = STATUS_SUCCESS;
    if (!block.empty()) {
        IConfigurable *configurable = nullptr;
        if (QV_SUCCESS(QueryInterfaceAs(component, &staged))) {
            status = staged->PrepareSetConfiguration(block.data(), block.size(), m_Context, this);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "PrepareSetConfiguration failed: %!STATUS!", status);
                // A failed prepare leaves nothing staged to abort, so only the reference is
                // dropped. Clearing the pointer keeps the common exit from releasing it again.
                staged->Release();
                staged = nullptr;
            }
        } else if (QV_SUCCESS(QueryInterfaceAs(component, &configurable))) {
            status = configurable->SetConfiguration(block.data(), block.size());
            configurable->Release();
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "IConfigurable SetConfiguration fail: %!STATUS!",
                         status);
            }
        } else {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS,
                     "Component %p has configuration but doesn't implement IConfigurable* interface.",
                     component);
            status = STATUS_NOINTERFACE;
        }
    }
    // Even without a block, a singleton gets an entry, because its owner is set only at commit.
    // The entry takes over both references, which is why the success path returns before the
    // releases at the end.
    if (QV_SUCCESS(status) && (staged != nullptr || singleton != nullptr)) {
        auto *entry =
            static_cast<PendingSingleton *>(AllocatePool(NonPagedPool, sizeof(PendingSingleton), BUS_TAG));
        if (entry == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't allocate singleton entry");
            status = STATUS_INSUFFICIENT_RESOURCES;
            if (staged != nullptr) {
                // The component has already accepted the staged block, and without an entry
                // CommitSingletons would never reach it, so the stage is undone here.
                staged->AbortSetConfiguration();
            }
        } else {
            // Committed in the reverse order of configuration.
            *entry = PendingSingleton{m_Pending, singleton, staged, block.data(), block.size()};
            // The entry holds a pointer to the block rather than a copy, so the configuration's
            // memory must stay valid until CommitSingletons has run.
            m_Pending = entry;
            return STATUS_SUCCESS;
        }
    }
    if (staged != nullptr) {
        staged->Release();
    }
    if (singleton != nullptr) {
        singleton->Release();
    }
    return status;
}

// Settles every pending entry one way or the other and empties the list, so a second call does
// nothing. If A, B and C were configured in that order, C is settled first. Nothing is returned,
// so a component has to refuse a bad block in PrepareSetConfiguration, while the build can still
// fail.
void EventBus::CommitSingletons(bool commit)
{
    while (PendingSingleton *entry = m_Pending) {
        // Unlinked before the component is called, so the list no longer holds an entry that is
        // being settled.
        m_Pending = entry->Next;
        if (commit) {
            // The owner is set before the staged configuration takes effect. When aborting,
            // SetOwner is not called, so a singleton keeps the owner it had.
            if (entry->Singleton != nullptr) {
                entry->Singleton->SetOwner(m_Context);
            }
            if (entry->Configurable != nullptr) {
                entry->Configurable->SetConfiguration(entry->Block, entry->Size, m_Context);
            }
        } else if (entry->Configurable != nullptr) {
            entry->Configurable->AbortSetConfiguration();
        }
        if (entry->Configurable != nullptr) {
            entry->Configurable->Release();
        }
        if (entry->Singleton != nullptr) {
            entry->Singleton->Release();
        }
        FreePool(entry, BUS_TAG);
    }
}

// Hands a component the restricted interfaces that the configuration lists for it, in the listed
// order. The first failure stops the loop, and interfaces already pushed are not taken back; the
// caller drops the component instead.
STATUS EventBus::PushInterfaces(IObject *component, std::span<const ConfigU16> indexes)
{
    IReceiveInterface *receiver = nullptr;
    STATUS status = QueryInterfaceAs(component, &receiver);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't get receiver interface: %!STATUS!", status);
        return status;
    }
    for (const ConfigU16 &index : indexes) {
        // The count covers complete entries only, so a valid index always names a live interface.
        // With two restricted interfaces, indexes 0 and 1 pass and 2 is refused.
        if (index.Value >= m_RestrictedCount) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Bad interface index to push: %d (%d max)", int(index.Value),
                     int(m_RestrictedCount));
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        const RestrictedEntry &pushed = m_Restricted[index.Value];
        // The pointer is passed without adding a reference here. UninitializeEventBus drops its
        // receivers, filters and sources before the restricted components, so the bus's own
        // references keep the interface alive for longer than theirs.
        status = receiver->ReceiveInterface(pushed.ClassId, pushed.InterfaceId, pushed.Interface);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't push interface %08x %08x: %!STATUS!",
                     pushed.ClassId, pushed.InterfaceId, status);
            break;
        }
    }
    receiver->Release();
    return status;
}

// Creates, configures and equips one component, then asks it for the wanted interface last, so the
// caller never holds one that is only half set up. On success the caller owns one reference
// through *object; on failure it owns none.
STATUS EventBus::Instantiate(uint32_t classId, std::span<const uint8_t> block,
                             std::span<const ConfigU16> pushes, uint32_t interfaceId, void **object)
{
    *object = nullptr;
    IObject *component = nullptr;
    STATUS status =
        HostServices::CreateInstance(m_Context, classId, IID_IObject, reinterpret_cast<void **>(&component));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't create component: %!STATUS!", status);
    } else {
        status = ConfigureComponent(component, block);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't configure component: %x %!STATUS!", classId,
                     status);
        } else if (!pushes.empty()) {
            status = PushInterfaces(component, pushes);
        }
        if (QV_SUCCESS(status)) {
            status = component->QueryInterface(interfaceId, object);
        }
        // Drops the creation reference on both paths. After a success the queried interface keeps
        // the component alive; after a failure a pending entry may still do so, until
        // CommitSingletons(false) aborts and releases it.
        component->Release();
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS,
                 "Error instantiating CLID %08x IFID %08x ConfigSize %Ix: %!STATUS!", classId, interfaceId,
                 block.size(), status);
    }
    return status;
}

// Singletons come from the configuration manager with the bus's token, whereas Instantiate creates
// receivers, filters and sources through HostServices.
STATUS EventBus::InitializeSingletons(uint32_t count, const ConfigComponentRecord *records)
{
    STATUS status = STATUS_SUCCESS;
    if (count > SINGLETON_COUNT_LIMIT) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "SingletonCount %lu overflowed in size.", (unsigned long)count);
        status = STATUS_INTEGER_OVERFLOW;
    } else if ((m_Singletons = AllocateEntries<IObject *>(count, "Couldn't allocate space for singletons")) ==
               nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    for (uint32_t i = 0; QV_SUCCESS(status) && i < count; i++) {
        const ConfigComponentRecord &record = records[i];
        IObject *component = nullptr;
        status = m_Manager->CreateInstanceWithLicense(m_Token, m_Context, record.ClassId, IID_IObject,
                                                      reinterpret_cast<void **>(&component));
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't instantiate %08x: %!STATUS!",
                     uint32_t(record.ClassId), status);
            break;
        }
        // Counted before it is configured, so a component whose configuration fails is still
        // released by UninitializeEventBus.
        m_Singletons[m_SingletonCount++] = component;
        status = ConfigureComponent(component, ComponentBlock(record));
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't configure component: %x %!STATUS!",
                     uint32_t(record.ClassId), status);
        }
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't initialize singletons: %!STATUS!", status);
    }
    return status;
}

// Each finished entry holds two references, one from creation and one from the interface query,
// and both are released at teardown.
STATUS EventBus::InitializeRestrictedInterfaces()
{
    std::span<const ConfigRestrictedInterface> records = ConfigRestrictedInterfaces(*m_Bus);
    if (records.empty()) {
        return STATUS_SUCCESS;
    }
    m_Restricted = AllocateEntries<RestrictedEntry>(records.size(),
                                                    "Restricted interfaces allocation failed: %!STATUS!");
    if (m_Restricted == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = STATUS_SUCCESS;
    for (const ConfigRestrictedInterface &record : records) {
        RestrictedEntry &entry = m_Restricted[m_RestrictedCount];
        entry.ClassId = record.ClassId;
        entry.InterfaceId = record.InterfaceId;
        status = m_Manager->CreateInstanceWithLicense(m_Token, m_Context, entry.ClassId, IID_IObject,
                                                      reinterpret_cast<void **>(&entry.Component));
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Error creating component: %08x %08x %!STATUS!",
                     entry.ClassId, entry.InterfaceId, status);
            break;
        }
        status = entry.Component->QueryInterface(entry.InterfaceId, &entry.Interface);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS,
                     "Created component but couldn't query interface: %08x %08x %!STATUS!", entry.ClassId,
                     entry.InterfaceId, status);
            // This entry is not counted yet, so teardown would miss it and the creation reference
            // must be dropped here. Entries before it keep their two references.
            entry.Component->Release();
            entry.Component = nullptr;
            break;
        }
        m_RestrictedCount++;
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't create restricted interfaces: %!STATUS!", status);
    }
    return status;
}

// A dispatch names its receiver by position in this array, so the entries keep the configuration's
// order and one failure fails the whole build instead of leaving a gap. No receivers at all is
// allowed, with a warning.
STATUS EventBus::InitializeEventReceivers()
{
    std::span<const ConfigComponentRecord> records = ConfigReceivers(*m_Bus);
    if (records.empty()) {
        QV_TRACE(TRACE_WARNING, FAC_EVENT_BUS, "InitializeEventReceivers with no receivers");
        return STATUS_SUCCESS;
    }
    m_Receivers =
        AllocateEntries<ReceiverEntry>(records.size(), "InitializeEventReceivers failed: %!STATUS!");
    if (m_Receivers == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = STATUS_SUCCESS;
    for (const ConfigComponentRecord &record : records) {
        ReceiverEntry &entry = m_Receivers[m_ReceiverCount];
        entry.ClassId = record.ClassId;
        IObject *component = nullptr;
        status = Instantiate(entry.ClassId, ComponentBlock(record), PushedInterfaces(record), IID_IObject,
                             reinterpret_cast<void **>(&component));
        if (QV_SUCCESS(status)) {
            // A receiver that answers both is called only as a consumer.
            if (QV_FAILED(QueryInterfaceAs(component, &entry.Consumer))) {
                status = QueryInterfaceAs(component, &entry.Actor);
                if (QV_FAILED(status)) {
                    QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Receiver %08x missing intfs! %!STATUS!",
                             entry.ClassId, status);
                }
            }
            // The entry keeps the reference from its Consumer or Actor query, so the plain IObject
            // one is no longer needed. If both queries failed, this gives up the last reference
            // held here.
            component->Release();
        }
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Failed creating EventReceiver %08x: %!STATUS!",
                     entry.ClassId, status);
            break;
        }
        m_ReceiverCount++;
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "InitializeEventReceivers failed: %!STATUS!", status);
    }
    return status;
}

STATUS EventBus::InitializeFilters()
{
    // Running twice would overwrite the array and lose the references in it, so an existing array
    // is refused.
    if (m_Filters != nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Bad FilterInstances: %d %p", int(m_FilterCount), m_Filters);
        return STATUS_INVALID_PARAMETER;
    }
    std::span<const ConfigComponentRecord> records = ConfigFilters(*m_Bus);
    if (records.empty()) {
        QV_TRACE(TRACE_WARNING, FAC_EVENT_BUS, "InitializeFilters with no filters");
        return STATUS_SUCCESS;
    }
    m_Filters = AllocateEntries<FilterEntry>(records.size(), "InitializeFilters failed: %!STATUS!");
    if (m_Filters == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = STATUS_SUCCESS;
    for (const ConfigComponentRecord &record : records) {
        FilterEntry &entry = m_Filters[m_FilterCount];
        entry.ClassId = record.ClassId;
        // Filter lists refer to filters by index, so the entry's place must match the record's.
        // Instantiate leaves the pointer null on failure, and the count then stays at the filters
        // that are complete.
        status = Instantiate(entry.ClassId, ComponentBlock(record), PushedInterfaces(record), IID_IFilter,
                             reinterpret_cast<void **>(&entry.Filter));
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't init Filters: %!STATUS!", status);
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "InitializeFilters failed: %!STATUS!", status);
            return status;
        }
        m_FilterCount++;
    }
    return STATUS_SUCCESS;
}

// Creates the sources but does not start them; that waits for Activate, so a build that fails
// later than this has no running source to stop.
STATUS EventBus::InitializeEventSources()
{
    if (m_Sources != nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "InitializeEventSources can't re-initialize");
        return STATUS_INVALID_PARAMETER;
    }
    std::span<const ConfigEventSourceRecord> records = ConfigEventSources(*m_Bus);
    if (records.empty()) {
        QV_TRACE(TRACE_WARNING, FAC_EVENT_BUS, "InitializeEventSources with no sources");
        return STATUS_SUCCESS;
    }
    m_Sources = AllocateEntries<SourceEntry>(records.size(), "InitializeEventSources failed: %!STATUS!");
    if (m_Sources == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (const ConfigEventSourceRecord &record : records) {
        SourceEntry &entry = m_Sources[m_SourceCount];
        entry.ClassId = record.ClassId;
        // Sources get an empty block: their records bring pushed interfaces but no configuration.
        // ConfigureComponent still registers a source that is also a singleton.
        STATUS status = Instantiate(entry.ClassId, {}, PushedInterfaces(record), IID_IEventSource,
                                    reinterpret_cast<void **>(&entry.Source));
        if (QV_FAILED(status)) {
            QV_TRACE(
                TRACE_ERROR, FAC_EVENT_BUS,
                "EventSource %08x instantiation failed, releasing already-initialized sources: %!STATUS!",
                entry.ClassId, status);
            // Earlier sources are released at once. If the third of three fails, the count is 2
            // and those two are dropped; the array pointer and count are then clear, so the later
            // teardown does not release them twice.
            ReleaseSources();
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "InitializeEventSources failed: %!STATUS!", status);
            return status;
        }
        m_SourceCount++;
    }
    return STATUS_SUCCESS;
}

// Starts the sources in configuration order and reports success even when some fail: each result
// is kept in its entry, and the bus runs with the sources that did start. CommitSingletons must
// come first, because teardown of an active bus no longer settles pending entries.
STATUS EventBus::Activate()
{
    if (m_SourceCount == 0) {
        QV_TRACE(TRACE_WARNING, FAC_EVENT_BUS, "Activating EventBus with no EventSources");
    }
    if (m_ReceiverCount == 0) {
        QV_TRACE(TRACE_WARNING, FAC_EVENT_BUS, "Activating EventBus with no EventReceivers");
    }
    if (m_FilterCount == 0) {
        QV_TRACE(TRACE_WARNING, FAC_EVENT_BUS, "Activating EventBus with no Filters");
    }
    for (uint32_t i = 0; i < m_SourceCount; i++) {
        EventSource *source = AsEventSource(m_Sources[i].Source);
        STATUS status = source != nullptr ? source->RequestStart() : STATUS_NOINTERFACE;
        m_Sources[i].StartStatus = status;
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Error starting EventSource %d: %!STATUS!", int(i), status);
        }
    }
    STATUS status = RegisterCallback(CALLBACK_KEY_EVENT_BUS_ACTIVATED, NoTracing, this, &m_Tracing);
    // Tracing is optional, so a failed registration is only logged. The null handle tells
    // Deactivate that there is nothing to unregister.
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't register the tracing callback: %!STATUS!", status);
        m_Tracing = nullptr;
    }
    m_Active = true;
    return STATUS_SUCCESS;
}

// Asks the started sources to stop but releases nothing, so components and queues live on until
// UninitializeEventBus. The tracing handle is given back before the active check, so it goes even
// when the bus was not active.
void EventBus::Deactivate()
{
    if (m_Tracing != nullptr) {
        UnregisterCallback(m_Tracing);
        m_Tracing = nullptr;
    }
    if (!m_Active) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Deactivate called when not active");
        return;
    }
    for (uint32_t i = 0; i < m_SourceCount; i++) {
        // RequestStop is paired with a successful RequestStart; a source that failed to start is
        // left alone.
        if (QV_SUCCESS(m_Sources[i].StartStatus)) {
            AsEventSource(m_Sources[i].Source)->RequestStop();
        }
    }
    m_Active = false;
}

// Used both by a failed source build and by teardown. It resets the count and the pointer, so it
// may run again or before any source exists.
void EventBus::ReleaseSources()
{
    for (uint32_t i = 0; i < m_SourceCount; i++) {
        m_Sources[i].Source->Release();
    }
    m_SourceCount = 0;
    if (m_Sources != nullptr) {
        FreePool(m_Sources, BUS_TAG);
        m_Sources = nullptr;
    }
}

// Undoes a full or partial build. Queues go first, as their work routines still need the item
// list, the contexts and the receivers; components follow in the reverse order of their creation,
// so singletons go last. Flags, counts and pointers guard each step and are reset, which lets a
// failed InitializeEventBus and the destructor both call this.
void EventBus::UninitializeEventBus()
{
    if (m_Active) {
        Deactivate();
    } else {
        // For a bus that failed to build or was never committed, this aborts what is still staged
        // and frees the entries. After an earlier commit the list is empty and nothing happens.
        CommitSingletons(false);
    }
    // Queued items are drained by their work routines as cancelled.
    for (Queue *&queue : m_Async) {
        if (queue != nullptr) {
            queue->Release();
            queue = nullptr;
        }
    }
    if (m_Pool != nullptr) {
        m_Pool->Release();
        m_Pool = nullptr;
    }
    // The lists may be deleted only after the queues are gone, since draining hands items and
    // contexts back to them.
    if (m_QueueItemsMade) {
        QvDeleteLookasideList(&m_QueueItems);
        m_QueueItemsMade = false;
    }
    if (m_ContextsMade) {
        m_Contexts.Uninitialize();
        m_ContextsMade = false;
    }
    ReleaseSources();
    for (uint32_t i = 0; i < m_FilterCount; i++) {
        m_Filters[i].Filter->Release();
    }
    for (uint32_t i = 0; i < m_ReceiverCount; i++) {
        ReceiverEntry &entry = m_Receivers[i];
        (entry.Consumer != nullptr ? static_cast<IObject *>(entry.Consumer) : entry.Actor)->Release();
    }
    for (uint32_t i = 0; i < m_RestrictedCount; i++) {
        // One count per object: the interface's reference and the component's own.
        m_Restricted[i].Component->Release();
        m_Restricted[i].Component->Release();
    }
    for (uint32_t i = 0; i < m_SingletonCount; i++) {
        m_Singletons[i]->Release();
    }
    // With the counts at zero, a second run enters none of the release loops and no reference is
    // dropped twice.
    m_FilterCount = m_ReceiverCount = m_RestrictedCount = m_SingletonCount = 0;
    for (void *entries : {static_cast<void *>(m_Filters), static_cast<void *>(m_Receivers),
                          static_cast<void *>(m_Restricted), static_cast<void *>(m_Singletons)}) {
        if (entries != nullptr) {
            FreePool(entries, BUS_TAG);
        }
    }
    m_Filters = nullptr;
    m_Receivers = nullptr;
    m_Restricted = nullptr;
    m_Singletons = nullptr;
    // The stop event goes last, so it stays valid while sources, filters and receivers are being
    // released.
    if (m_StopEventMade) {
        QvDestroyEvent(&m_StopEvent);
        m_StopEventMade = false;
    }
}

EventBus::~EventBus()
{
    // Covers a bus dropped without an explicit teardown; after one, every guard is already clear
    // and this does nothing.
    UninitializeEventBus();
}
