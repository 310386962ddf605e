/*
 * Runs events and expired timers through the state machines of the current configuration and
 * answers queries about single instances. Correlate makes or takes a key, lets
 * InstanceTableProcess advance the instance with exactly that key under its lock, then lets
 * WildCardTableProcess handle those reached through wildcards, and last throws the rollups queued
 * on the way. Events, expiries and queries work inside a CallScope, which gives back heap, locks
 * and container use at its end. Initialize must succeed before events arrive, and
 * PrepareSetConfiguration must accept a block before SetConfiguration swaps it in.
 */
#include "CorrelatorManager.h"

#include <atomic>
#include <cstring>

#include "CorrelatorChecks.h"
#include "EventManifestTypes.h"
#include "HostServices.h"
#include "InstanceTable.h"
#include "LockArray.h"
#include "Rollup.h"
#include "Trace.h"
#include "Transition.h"
#include "TupleBuilders.h"
#include "WildCardTable.h"

namespace {
// Read once, in Initialize, so hooks set later do not reach a timer that already exists.
std::atomic<const TimerHooks *> g_TestTimerHooks{nullptr};

// One call's working state: the context on a heap over one lookaside block, and the container use.
class CallScope {
public:
    // A constructor cannot return a failure, so the heap's status is kept; callers must check
    // HeapReady before they retrieve a container or allocate from the context's heap.
    CallScope(LookasideList *heaps, IEventBus *bus, Timer *timer, CorrelatorLimits *limits)
    {
        m_HeapStatus = LocalHeapCreate(&Context.Heap, heaps, CORRELATOR_HEAP_BLOCK_SIZE, 0);
        if (QV_FAILED(m_HeapStatus)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Heap initialize failed:%!STATUS!", m_HeapStatus);
        }
        Context.Bus = bus;
        Context.ExpiryTimer = timer;
        Context.Limits = limits;
    }
    // Gives things back in the reverse of the order they were taken: locks, container use, heap.
    // An early return after LockInstanceState, as in GetCorrelatorInformation, relies on this for
    // its unlock. On the event path InstanceTableProcess has already released its locks, so
    // ReleaseLockState must accept a state that holds nothing.
    ~CallScope()
    {
        ReleaseLockState(&Context, &Context.InstanceLocks);
        ReleaseLockState(&Context, &Context.WildCardLocks);
        if (m_Containers != nullptr) {
            m_Containers->Release(&m_Use);
        }
        if (QV_SUCCESS(m_HeapStatus)) {
            LocalHeapDestroy(&Context.Heap);
        }
    }
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;

    bool HeapReady() const { return QV_SUCCESS(m_HeapStatus); }
    STATUS HeapStatus() const { return m_HeapStatus; }

    // The container of the id with its specification; "RetrieveContainer failed" on failure.
    STATUS Retrieve(Containers *containers, uint64_t containerId)
    {
        STATUS status = containers->Retrieve(containerId, &m_Use);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "RetrieveContainer failed:%!STATUS!", status);
            return status;
        }
        // Set only after success, so the destructor releases a use just when one was taken.
        // Container and specification come from the same use and therefore belong together even if
        // a swap happens during the call.
        m_Containers = containers;
        Context.CurrentContainer = m_Use.Target;
        Context.Specification = m_Use.Specification;
        return STATUS_SUCCESS;
    }

    CorrelationContext Context;

private:
    STATUS m_HeapStatus;
    Containers *m_Containers = nullptr;
    ContainerUse m_Use;
};

// A route value from the bus's routes may name what the container lacks: such events are dropped.
bool HandleInRange(const ContainerSpecification &specification, uint64_t handle, const char *caller)
{
    // Handle 0x503007 gives column 7, index specification 3 and container 5. In a container with 3
    // index specifications the valid numbers are 0 to 2, so it is refused. This must come before
    // the transition matrix is used, because CellOf computes its element with no range check of
    // its own.
    uint16_t index = HandleIndexSpecification(handle);
    uint16_t column = HandleColumn(handle);
    if (index >= specification.IndexSpecificationCount || column >= specification.ColumnCount) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "%s: handle %I64x names index %d column %d beyond %d and %d",
                 caller, handle, int(index), int(column),
                 int(uint16_t(specification.IndexSpecificationCount)),
                 int(uint16_t(specification.ColumnCount)));
        return false;
    }
    return true;
}
} // namespace

// Carries one request into GetCorrelatorInformation and its answer out. What decides which fields
// count: STATE sets State, ACCUMULATOR reads AccumulatorIndex and sets Accumulator, DATA reads
// DataIndex and DimensionIndex and sets FieldType, Buffer and Size. On success Buffer is pool
// memory that passes to the caller.
struct CorrelatorManager::Query {
    enum Kind { STATE, ACCUMULATOR, DATA } What;
    uint32_t AccumulatorIndex = 0;
    uint32_t DataIndex = 0;
    uint32_t DimensionIndex = 0;
    uint16_t State = 0;
    uint64_t Accumulator = 0;
    uint16_t FieldType = 0;
    void *Buffer = nullptr;
    uint32_t Size = 0;
};

void CorrelatorManager::SetTimerHooks(const TimerHooks *hooks)
{
    g_TestTimerHooks.store(hooks);
}

// Each step runs only if the ones before it succeeded. Nothing is undone here on failure: the
// destructor checks m_Timer and m_HeapsInitialized and takes down what was set up.
STATUS CorrelatorManager::Initialize()
{
    const TimerHooks *testHooks = g_TestTimerHooks.load();
    STATUS status = Timer::Create(testHooks != nullptr ? *testHooks : TimerHooks{}, PENDING_TIMER_CAP,
                                  &m_Limits, &m_Timer);
    if (QV_SUCCESS(status)) {
        status = m_Timer->Initialize(TimerExpired, this);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Timer::Initialize failed:%!STATUS!", status);
        }
    }
    if (QV_SUCCESS(status)) {
        status = m_Containers.Initialize();
    }
    if (QV_SUCCESS(status)) {
        status = QvInitializeLookasideList(&m_Heaps, nullptr, nullptr, NonPagedPool, 0,
                                           CORRELATOR_HEAP_BLOCK_SIZE, POOL_TAG_CORRELATOR_HEAP, 0);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Couldn't initialize lookaside list: %!STATUS!", status);
        }
        m_HeapsInitialized = QV_SUCCESS(status);
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Containers::Initialize failed:%!STATUS!", status);
    }
    return status;
}

CorrelatorManager::~CorrelatorManager()
{
    // The worker ends first (joined, or detached when this runs on it), so no expiry reaches the
    // containers torn down below; the pending timers went with it.
    if (m_Timer != nullptr) {
        m_Timer->Stop();
    }
    m_Containers.Swap(nullptr, nullptr, &m_Limits);
    // The list goes after the containers, and only if Initialize got as far as creating it.
    if (m_HeapsInitialized) {
        QvDeleteLookasideList(&m_Heaps);
    }
}

STATUS CorrelatorManager::QueryInterface(uint32_t interfaceId, void **object)
{
    return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
}

// Checks the block against an environment taken from the bus and leaves the manager as it was,
// which is why AbortSetConfiguration has nothing to undo.
STATUS CorrelatorManager::PrepareSetConfiguration(const void *config, size_t size, ComponentContext *,
                                                  IEventBus *bus)
{
    BlockCheckEnvironment environment;
    STATUS status = BlockCheckEnvironment::OfBus(bus, &environment);
    if (QV_SUCCESS(status)) {
        status = CheckCorrelatorBlock(config, size, environment);
    }
    return status;
}

// Expects a block that PrepareSetConfiguration has accepted: neither its content nor its size is
// checked again here.
STATUS CorrelatorManager::SetConfiguration(const void *config, size_t, ComponentContext *)
{
    m_Containers.Swap(static_cast<const CorrelatorConfig *>(config), m_Timer, &m_Limits);
    return STATUS_SUCCESS;
}

STATUS CorrelatorManager::AbortSetConfiguration()
{
    return STATUS_SUCCESS;
}

// Returns success whatever happens, so a heap shortage, an unknown container or a failed
// correlation costs this event its correlation but does not reach the bus as an error. The null
// key tells Correlate to build one from the event.
STATUS CorrelatorManager::ProcessEvent(DispatchContext *dispatch, IEvent *event, uint64_t route)
{
    CallScope scope(&m_Heaps, dispatch->Bus, m_Timer, &m_Limits);
    if (scope.HeapReady()) {
        scope.Context.Event = event;
        if (QV_SUCCESS(scope.Retrieve(&m_Containers, HandleContainerId(route)))) {
            Correlate(&scope.Context, route, nullptr, "ProcessEvent2");
        }
    }
    return STATUS_SUCCESS;
}

// Static entry point for the timer; manager is the this pointer that Initialize handed to
// Timer::Initialize.
void CorrelatorManager::TimerExpired(void *manager, uint64_t handle, const QvTuple *key)
{
    static_cast<CorrelatorManager *>(manager)->ProcessTimer(handle, key);
}

// An expiry brings no dispatch context, so the bus is fetched here, and the reference obtained
// with it is dropped by the Release at the end. The key comes with the timer and takes the place
// of one built from an event.
void CorrelatorManager::ProcessTimer(uint64_t handle, const QvTuple *key)
{
    IEventBus *bus = nullptr;
    STATUS status =
        HostServices::GetEventBusByContext(nullptr, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Could not retrieve event bus: %!STATUS!", status);
        return;
    }
    {
        // The inner block makes the scope end before the bus is released: its destructor still
        // works on m_Containers and m_Heaps, which may be gone once the bus lets go of this
        // manager.
        CallScope scope(&m_Heaps, bus, m_Timer, &m_Limits);
        if (scope.HeapReady() && QV_SUCCESS(scope.Retrieve(&m_Containers, HandleContainerId(handle)))) {
            // A timer started in a container that a swap replaced carries a key of the old tables.
            if (key->TableIndex < scope.Context.CurrentContainer->InstanceTableCount) {
                Correlate(&scope.Context, handle, key, "ProcessTimer");
            } else {
                QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "ProcessTimer: table %d beyond %d",
                         int(key->TableIndex), int(scope.Context.CurrentContainer->InstanceTableCount));
            }
        }
    }
    // The bus may hold the last reference to this manager: nothing of it is touched afterwards.
    bus->Release();
}

// Does the same work for events and timers. A null key means an event, whose key tuple is built
// here and freed at the end; a timer's key is not freed. Once the key exists no failure returns
// early, so rollups queued before a failure are still thrown and the built tuple is still freed.
void CorrelatorManager::Correlate(CorrelationContext *context, uint64_t handle, const QvTuple *key,
                                  const char *caller)
{
    if (!HandleInRange(*context->Specification, handle, caller)) {
        return;
    }
    // Set before Index() is called, which takes no argument and depends on this number.
    context->IndexNumber = HandleIndexSpecification(handle);
    context->Column = HandleColumn(handle);
    const IndexSpecification &index = context->Index();
    QvTuple *built = nullptr;
    if (key == nullptr) {
        // An index specification without fields gets the empty tuple, so all events routed to it
        // share one key and with it one instance.
        STATUS status =
            index.IndexFieldCount != 0
                ? CreateAndInitializeTupleByEvent(context, true, index.InstanceLookupIndex,
                                                  index.IndexFieldCount, index.IndexFieldIds.Get(), &built)
                : CreateAndInitializeEmptyTuple(context, true, index.InstanceLookupIndex, &built);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "%s: Index tuple creation failed:%!STATUS!", caller,
                     status);
            return;
        }
        key = built;
    }
    Correlator *instance = nullptr;
    bool created = false;
    STATUS status = STATUS_SUCCESS;
    if (index.InstanceLookupIndex != QV_NIL) {
        status = InstanceTableProcess(context, key, &instance, &created);
        // Having no instance is a normal result: none was worth creating, or this event ended it.
        // It is turned into success so that instances reached through wildcards still get the
        // event.
        if (status == STATUS_CORRELATOR_NO_INSTANCE) {
            status = STATUS_SUCCESS;
        } else if (QV_FAILED(status) && !context->AtCap) {
            // Refusals at a cap do not get here: CorrelatorLimits counts them and reports them at
            // intervals, while a trace for each refused event would fill the log during a flood.
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "%s: InstanceTableProcess failed:%!STATUS!", caller,
                     status);
        }
    }
    if (QV_SUCCESS(status)) {
        WildCardTableProcess(context, instance, created, key);
    }
    // Every correlator lock is released by now.
    ThrowQueuedRollups(context);
    if (built != nullptr) {
        FreeHeapTuple(context, built);
    }
}

// Advances the instance with exactly this key, creating it if allowed. Success means that an
// instance in a nonzero state remains, and only then are *instance and *created written;
// STATUS_CORRELATOR_NO_INSTANCE means none was made or it ended. The lock is held from the lookup
// through the transition, so two events with the same key can neither both create the instance nor
// step it at the same time.
STATUS CorrelatorManager::InstanceTableProcess(CorrelationContext *context, const QvTuple *key,
                                               Correlator **instance, bool *created)
{
    STATUS status = LockInstanceState(context, key);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Couldn't lock instance state: %!STATUS!", status);
        return status;
    }
    Correlator *current = nullptr;
    bool made = false;
    status = LookupCorrelatorByIndex(context, key, &current);
    if (status == STATUS_NOT_FOUND) {
        Correlator *related = nullptr;
        // With no exact match, a related instance is sought through the specification's lookup
        // chain, for the new one to continue from. Finding none is no error and leaves related
        // null.
        status = LookupCorrelatorByConfig(context, key, &related);
        if (QV_FAILED(status) && status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "LookupCorrelatorByConfig failed:%!STATUS!", status);
        } else {
            uint16_t state = related != nullptr ? related->State : uint16_t(0);
            // This value stands when MayCreateInstance says no. The steps below rely on it
            // counting as a failure, because current is still null then.
            status = STATUS_CORRELATOR_NO_INSTANCE;
            // Without a related instance the state is 0. If the cell for state 0 and this column
            // stays at 0 without actions, a new instance would be removed again right below, so
            // neither memory nor a place under the caps is spent on it.
            if (MayCreateInstance(*context->Specification, state, context->Column)) {
                status = CreateAndEnlistCorrelator(context, key, &current);
                if (QV_FAILED(status) && !context->AtCap) {
                    QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "CreateAndEnlistCorrelator failed:%!STATUS!",
                             status);
                }
            }
            if (QV_SUCCESS(status)) {
                made = true;
                // The new instance continues where the related one stands. If that is in state 2
                // with 5 in accumulator 0, the new one starts in state 2 with 5, and Activate then
                // uses the cell of state 2 and this column. The other accumulators are not copied
                // here.
                current->State = state;
                if (related != nullptr && related->AccumulatorCount != 0 && current->AccumulatorCount != 0) {
                    current->Accumulators[0] = related->Accumulators[0];
                }
            }
        }
    } else if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "LookupCorrelatorByIndex failed:%!STATUS!", status);
    }
    if (QV_SUCCESS(status)) {
        const IndexSpecification &index = context->Index();
        // This capture happens on every event and comes before Activate, so that actions which
        // read data slots, such as a rollup, find the slot filled.
        if (index.DataCount != 0 && index.DataIndex != QV_NIL) {
            status = Transition::Capture(context, current, index.DataIndex);
        }
        if (QV_SUCCESS(status)) {
            status = Transition::Activate(context, current);
            if (QV_FAILED(status) && !context->AtCap) {
                QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Transition::Activate failed:%!STATUS!", status);
            }
        }
        // State 0 means ended, so a failed capture or transition removes the instance instead of
        // leaving a half-updated one in the table.
        if (QV_FAILED(status)) {
            current->State = 0;
        }
        if (current->State == 0) {
            // Ended before anyone else could see its enlisting: freed here, not by its creator.
            if (made) {
                current->Flags &= uint8_t(~CORRELATOR_NEW);
            }
            RemoveEndedInstance(context, current);
            // An ordinary end is returned as no instance, so Correlate goes on to the wildcards;
            // an error code is kept and makes it skip them.
            status = QV_SUCCESS(status) ? STATUS_CORRELATOR_NO_INSTANCE : status;
        }
    }
    // The locks go first, so that freeing the queued instances does not hold up other calls that
    // wait for them.
    ReleaseLockState(context, &context->InstanceLocks);
    FreeQueuedInstances(context);
    // From here the pointer is used without the lock, and another call may end the instance.
    // WildCardTableProcess touches it only if this call created it, while CORRELATOR_NEW leaves
    // the freeing to the creator.
    if (QV_SUCCESS(status)) {
        *instance = current;
        *created = made;
    }
    return status;
}

// Enters an instance made by this call into the wildcard tables, then passes the key on to
// ProcessIndex. Failures in the first part are traced but do not stop the second, which also runs
// when there is no instance.
void CorrelatorManager::WildCardTableProcess(CorrelationContext *context, Correlator *instance, bool created,
                                             const QvTuple *key)
{
    if (created) {
        STATUS status = EnlistCorrelator(context, instance);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Wildcard's EnlistCorrelator failed: %08x",
                     unsigned(status));
        }
        // The instance lock was dropped before the enlisting, so another event may have changed or
        // ended the instance in between; hence the second look at its state. It is taken even if
        // the enlisting failed.
        status = ValidateCorrelatorState(context, instance);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "ValidateCorrelatorState failed: %08x", unsigned(status));
        }
    }
    ProcessIndex(context, key);
    // InstanceTableProcess has emptied the queue of its own removals; this call takes what was
    // queued since.
    FreeQueuedInstances(context);
}

// Finds one instance by its key values and copies one property of it into the query, without
// running a transition. The scratch arrays lie on the scope's heap, so the error returns need not
// free them.
STATUS CorrelatorManager::GetCorrelatorInformation(DispatchContext *dispatch, uint64_t containerId,
                                                   uint16_t indexNumber, uint16_t keyCount,
                                                   const CorrelatorKey *keys, Query *query)
{
    CallScope scope(&m_Heaps, dispatch->Bus, m_Timer, &m_Limits);
    if (!scope.HeapReady()) {
        return scope.HeapStatus();
    }
    STATUS status = scope.Retrieve(&m_Containers, containerId);
    if (QV_FAILED(status)) {
        return status;
    }
    CorrelationContext *context = &scope.Context;
    const ContainerSpecification &specification = *context->Specification;
    // The number comes from the caller and not from a handle, so HandleInRange has not checked it.
    if (indexNumber >= specification.IndexSpecificationCount) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Index %d exceeds max %d", int(indexNumber),
                 int(uint16_t(specification.IndexSpecificationCount)));
        return STATUS_INVALID_PARAMETER;
    }
    context->IndexNumber = indexNumber;
    const IndexSpecification &index = context->Index();
    // Such a specification has no instance table to search, and QV_NIL would otherwise go into the
    // key as its table number.
    if (index.InstanceLookupIndex == QV_NIL) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "InstanceLookupIndex == QV_NIL");
        return STATUS_INVALID_PARAMETER;
    }
    // A keyCount of 0 still asks for one element, which avoids a request for zero bytes. The
    // resulting empty key is the one that fits an index specification without fields.
    auto *values = static_cast<QvUnpackedValue *>(
        LocalHeapAllocate(&context->Heap, sizeof(QvUnpackedValue) * (keyCount != 0 ? keyCount : 1)));
    if (values == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A null Value counts as length 0 whatever Length says, so null with length 8 becomes an empty
    // dimension and no bytes are read. The values must stand in the order of IndexFieldIds, since
    // keys made from events are built in that order.
    for (uint16_t i = 0; i < keyCount; i++) {
        values[i] = QvUnpackedValue{keys[i].Value != nullptr ? keys[i].Length : 0, keys[i].Value};
    }
    uint32_t length = 0;
    // The length is computed first because the tuple is built into a single block whose size
    // depends on the values.
    status = QvTupleGetLength(keyCount, values, &length);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "QvTupleGetLength failed: %08x", unsigned(status));
        return status;
    }
    auto *key = static_cast<QvTuple *>(LocalHeapAllocate(&context->Heap, length));
    if (key == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Allocation failed #2:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    QvTupleBuild(key, length, index.InstanceLookupIndex, keyCount, values);
    // Held until the CallScope ends, so the returns below leave the unlock to its destructor, and
    // the answer is copied out while no event can change the instance.
    status = LockInstanceState(context, key);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Couldn't lock instance state: %!STATUS!", status);
        return status;
    }
    Correlator *instance = nullptr;
    status = LookupCorrelatorByIndex(context, key, &instance);
    if (QV_FAILED(status)) {
        // A missing instance is an ordinary answer, above all for CorrelatorExists, and gets no
        // trace.
        if (status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "LookupCorrelatorByIndex failed:%!STATUS!", status);
        }
        return status;
    }
    // STATE and ACCUMULATOR are answered inside the switch; DATA leaves it and is handled by the
    // rest of the method.
    switch (query->What) {
    case Query::STATE:
        query->State = instance->State;
        return STATUS_SUCCESS;
    case Query::ACCUMULATOR:
        if (query->AccumulatorIndex >= instance->AccumulatorCount) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "AccumulatorIndex %d exceeds max %d",
                     int(query->AccumulatorIndex), int(instance->AccumulatorCount));
            return STATUS_INVALID_PARAMETER;
        }
        // A value below zero comes out as its unsigned 64-bit pattern, -1 as 0xFFFFFFFFFFFFFFFF.
        // The guards of actions compare accumulators as unsigned too.
        query->Accumulator = uint64_t(instance->Accumulators[query->AccumulatorIndex]);
        return STATUS_SUCCESS;
    case Query::DATA:
        break;
    }
    if (query->DataIndex >= instance->DataCount) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "DataIndex %d exceeds max %d", int(query->DataIndex),
                 int(instance->DataCount));
        return STATUS_INVALID_PARAMETER;
    }
    // An index within range can still name an empty slot, because a slot is null until a capture
    // fills it.
    const QvTuple *data = instance->DataSlots[query->DataIndex];
    if (data == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "No tuple found at index %d max %d", int(query->DataIndex),
                 int(instance->DataCount));
        return STATUS_INVALID_PARAMETER;
    }
    // The field type comes from the query's index specification, so the dimension must be one of its.
    if (query->DimensionIndex >= data->DimensionCount || query->DimensionIndex >= index.DataFieldCount) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "At table index %d Slot %d exceeds max %d",
                 int(query->DataIndex), int(query->DimensionIndex), int(data->DimensionCount));
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t size = 0;
    status = QvTupleGetDimensionLength(data, query->DimensionIndex, &size);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "TupleDimensions %d failed: %!STATUS!",
                 int(query->DimensionIndex), status);
        return status;
    }
    // Dimension n of the captured tuple is taken to hold field DataFieldIds[n]: with the ids 12
    // and 40, dimension 1 gets the type of field 40.
    uint16_t fieldId = index.DataFieldIds.Get()[query->DimensionIndex];
    const FIELD_DATA *field = context->Bus->GetFieldData(fieldId);
    if (field == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "no field data for field id %d %d: %!STATUS!", int(fieldId),
                 int(query->DimensionIndex), STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    // Taken from the pool and not from the call's heap because it outlives the scope; the caller
    // has to free it with CORRELATOR_DATA_POOL_TAG. An empty dimension gets a one-byte buffer and
    // a Size of 0, so success comes with a non-null pointer.
    void *buffer = AllocatePool(NonPagedPool, size != 0 ? size : 1, CORRELATOR_DATA_POOL_TAG);
    if (buffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Poll Alloc failed: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = QvTupleGetDimensionData(data, query->DimensionIndex, size, buffer);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "GetTupleDimensionData %d %d failed: %!STATUS!",
                 int(query->DataIndex), int(query->DimensionIndex), status);
        FreePool(buffer, CORRELATOR_DATA_POOL_TAG);
        return status;
    }
    // The query is filled in only after the copy succeeded, so the buffer freed on the failure
    // path is never handed out.
    query->FieldType = field->FieldType;
    query->Buffer = buffer;
    query->Size = size;
    return STATUS_SUCCESS;
}

// *state is written on success only, so the status has to be checked before it is read.
STATUS CorrelatorManager::GetCorrelatorState(DispatchContext *context, uint64_t containerId, uint16_t index,
                                             uint16_t keyCount, const CorrelatorKey *keys, uint16_t *state)
{
    Query query{Query::STATE};
    STATUS status = GetCorrelatorInformation(context, containerId, index, keyCount, keys, &query);
    if (QV_SUCCESS(status)) {
        *state = query.State;
    }
    return status;
}

STATUS CorrelatorManager::GetCorrelatorAccumulator(DispatchContext *context, uint64_t containerId,
                                                   uint16_t index, uint16_t keyCount,
                                                   const CorrelatorKey *keys, uint32_t accumulatorIndex,
                                                   uint64_t *value)
{
    Query query{Query::ACCUMULATOR};
    query.AccumulatorIndex = accumulatorIndex;
    STATUS status = GetCorrelatorInformation(context, containerId, index, keyCount, keys, &query);
    if (QV_SUCCESS(status)) {
        *value = query.Accumulator;
    }
    return status;
}

// *buffer is set to null before the lookup and can be tested after a failure; *fieldType and *size
// then keep whatever they held. On success the caller owns the buffer, even if *size is 0.
STATUS CorrelatorManager::GetCorrelatorDataDimension(DispatchContext *context, uint64_t containerId,
                                                     uint16_t index, uint16_t keyCount,
                                                     const CorrelatorKey *keys, uint32_t dataIndex,
                                                     uint32_t dimensionIndex, uint16_t *fieldType,
                                                     void **buffer, uint32_t *size)
{
    Query query{Query::DATA};
    query.DataIndex = dataIndex;
    query.DimensionIndex = dimensionIndex;
    *buffer = nullptr;
    STATUS status = GetCorrelatorInformation(context, containerId, index, keyCount, keys, &query);
    if (QV_SUCCESS(status)) {
        *fieldType = query.FieldType;
        *buffer = query.Buffer;
        *size = query.Size;
    }
    return status;
}

// *exists is written on both paths. Any failure gives 0, an index number out of range as much as a
// missing instance; the returned status carries the reason.
STATUS CorrelatorManager::CorrelatorExists(DispatchContext *context, uint64_t containerId, uint16_t index,
                                           uint16_t keyCount, const CorrelatorKey *keys, uint8_t *exists)
{
    uint16_t state = 0;
    STATUS status = GetCorrelatorState(context, containerId, index, keyCount, keys, &state);
    *exists = QV_SUCCESS(status) ? 1 : 0;
    return status;
}
