// Throwing on the bus: the three throw forms, the dispatch pool and the asynchronous queues, and
// the questions about event types and fields.
#include "EventBus.h"

#include "EventManifest.h"
#include "IEvent.h"
#include "Queue.h"
#include "Trace.h"

// Puts events on the bus in three ways: QVThrow joins the throw this thread is already running,
// ThrowImmediate waits behind it, and QVAsyncEventThrow leaves the event to a queue worker that
// calls QVThrow. The thread's root context, looked up in m_Contexts, decides whether a throw joins
// or starts its own loop. The caller hands over its event reference with the call. Deliveries
// meant for the pool are built by MakeDeferred, started by Flush and finished by PoolWork, which
// returns the references they held. The pool gets a quarter of the processors plus 2 workers, held
// between 4 and 12: 16 processors give 6.
uint32_t DispatchPoolWorkers(uint32_t processors)
{
    uint32_t workers = processors / 4 + 2;
    return workers < 4 ? 4 : workers > 12 ? 12 : workers;
}

STATUS EventBus::QVThrow(IEvent *event)
{
    QVThrowContext *root = m_Contexts.FindRoot();
    if (root == nullptr) {
        return Throw(root, event);
    }
    // The thread is routing another event on this bus: this one joins that throw and is routed
    // completely before the running context's next step.
    STATUS status = event->Marshal();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't marshal event: %!STATUS!", status);
        // The caller's reference was handed over with the call, so it has to be dropped on failure
        // too.
        event->Release();
        return status;
    }
    QVThrowContext *context = nullptr;
    status = m_Contexts.Create(event, &context);
    // Create can also decline without an error. No context exists then either, so the event is
    // released and the status passed on, but nothing is traced.
    if (status != STATUS_SUCCESS) {
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't create new QVThrow context: %!STATUS!", status);
        }
        event->Release();
        return status;
    }
    context->Marshalled = 1;
    // Pending belongs to the context running now, not to the root, which is what gets this event
    // routed before that context's next step. Adding at the tail keeps several nested throws in
    // the order they were made.
    InsertTailList(&root->Running->Pending, &context->Link);
    return STATUS_SUCCESS;
}

STATUS EventBus::ThrowImmediate(IEvent *event)
{
    // Inside a running throw this differs from QVThrow: the event goes on the root's Later list
    // and does not interrupt the context being routed.
    return Throw(m_Contexts.FindRoot(), event);
}

STATUS EventBus::Throw(QVThrowContext *root, IEvent *event)
{
    // A thread's root context lives until its throw loop below has ended, so it is made on this
    // stack when it fits: the common throw then takes no lock at all.
    alignas(QVThrowContext) uint8_t local[ROOT_CONTEXT_STACK_BYTES];
    // The stack is used only when this call will run the loop itself. A context queued under an
    // existing root outlives this function, so it must not sit in this frame.
    void *storage = root == nullptr && m_Contexts.ContextSize() <= sizeof(local) ? local : nullptr;
    QVThrowContext *context = nullptr;
    STATUS status = m_Contexts.Create(event, &context, storage);
    if (status != STATUS_SUCCESS) {
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't allocate new context: %!STATUS!", status);
        }
        event->Release();
        return status;
    }
    if (root != nullptr) {
        // Runs once the contexts this thread is running now have finished.
        InsertTailList(&root->Later, &context->Link);
        return STATUS_SUCCESS;
    }
    // Registering the root has to come before the loop: receivers may throw again from inside it,
    // and FindRoot must then find this context or the nested throw would start a loop of its own.
    status = m_Contexts.InsertRoot(context);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't set root QVThrow context: %!STATUS!", status);
        m_Contexts.Free(context);
        return status;
    }
    RunThrowLoop(&m_Contexts, this, context);
    // Success means the throw was run, not that any receiver handled the event; the loop's outcome
    // is not reported.
    return STATUS_SUCCESS;
}

uint8_t EventBus::IsThrowInProgress()
{
    // Answers for the calling thread only; a throw running on another thread does not count.
    return m_Contexts.FindRoot() != nullptr ? 1 : 0;
}

BusQueueItem *EventBus::MakeDeferred(uint16_t receiver, IEvent *event, uint64_t routeValue)
{
    auto *item = static_cast<BusQueueItem *>(QvAllocateFromLookasideList(&m_QueueItems));
    if (item == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't allocate deferred dispatch!");
        return nullptr;
    }
    // The item holds a reference on the bus, the event and the receiver, since it runs after the
    // throw that made it may have ended. PoolWork gives back all three.
    AddRef();
    event->AddRef();
    const ReceiverEntry &entry = m_Receivers[receiver];
    // A receiver entry has either a consumer or an actor. PoolWork makes the same test when it
    // releases, so the two must stay in step.
    if (entry.Consumer != nullptr) {
        entry.Consumer->AddRef();
    } else {
        entry.Actor->AddRef();
    }
    item->Next = nullptr;
    item->Bus = this;
    item->Event = event;
    item->RouteValue = routeValue;
    item->Receiver = receiver;
    return item;
}

void EventBus::Flush(BusQueueItem *chain)
{
    // Only the first item's link enters the queue. The others hang from it through Next, so one
    // worker takes the whole chain and keeps its order.
    m_Pool->Enqueue(&chain->Link);
}

void EventBus::FreeItem(BusQueueItem *item)
{
    QvFreeToLookasideList(&m_QueueItems, item);
}

void EventBus::PoolWork(LIST_ENTRY *link, uint8_t cancelled, void *)
{
    // One throw's pooled dispatches, in the order the throw reached them.
    auto *item = reinterpret_cast<BusQueueItem *>(link);
    while (item != nullptr) {
        // Next and the bus are read first because the item goes back to its list before the loop
        // advances.
        BusQueueItem *next = item->Next;
        EventBus *bus = item->Bus;
        // Cancelling skips only the delivery. The references and the item still have to be
        // returned, or the bus and the event would stay alive.
        if (cancelled == 0) {
            bus->DispatchNow(item->Receiver, item->Event, item->RouteValue, item->Scratch);
        }
        const ReceiverEntry &entry = bus->m_Receivers[item->Receiver];
        if (entry.Consumer != nullptr) {
            entry.Consumer->Release();
        } else {
            entry.Actor->Release();
        }
        item->Event->Release();
        bus->FreeItem(item);
        // Released last: the receiver table and the item list used just above belong to the bus,
        // and this may be its final reference.
        bus->Release();
        item = next;
    }
}

STATUS EventBus::QVAsyncEventThrow(IEvent *event, uint32_t queueIndex)
{
    // There are two queues, 0 and 1; the check keeps the index inside m_Async.
    if (queueIndex >= 2) {
        event->Release();
        return STATUS_INVALID_PARAMETER_2;
    }
    if (event->GetEventId() == 0) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Event has invalid ID (0)");
        event->Release();
        return STATUS_QV_INVALID_EVENT_ID;
    }
    auto *item = static_cast<BusQueueItem *>(QvAllocateFromLookasideList(&m_QueueItems));
    if (item == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Allocation failed %d: %!STATUS!", int(queueIndex),
                 STATUS_INSUFFICIENT_RESOURCES);
        event->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Marshalled on the caller's thread, before a worker can see the event. The item is already
    // allocated at this point, so a failure has to return it as well.
    STATUS status = event->Marshal();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Error marshaling event %d: %!STATUS!", int(queueIndex), status);
        FreeItem(item);
        event->Release();
        return status;
    }
    // Only the bus gains a reference. The event's passes from the caller to the item, unlike in
    // MakeDeferred, where the throw keeps its own.
    AddRef();
    item->Next = nullptr;
    item->Bus = this;
    item->Event = event;
    // A worker may take and free the item as soon as it is queued, so neither item nor event may
    // be touched after this.
    m_Async[queueIndex]->Enqueue(&item->Link);
    return STATUS_SUCCESS;
}

void EventBus::AsyncWork(LIST_ENTRY *link, uint8_t cancelled, void *)
{
    auto *item = reinterpret_cast<BusQueueItem *>(link);
    EventBus *bus = item->Bus;
    IEvent *event = item->Event;
    // Bus and event were copied out first, so the item can return to its list before a throw that
    // may run for long or queue further events.
    bus->FreeItem(item);
    if (event->GetEventId() == 0) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Event has invalid ID (0)");
        event->Release();
    } else if (cancelled != 0) {
        event->Release();
    } else {
        // QVThrow takes over the event's reference, which is why this branch alone has no Release.
        bus->QVThrow(event);
    }
    // Returns the reference taken when the event was queued; it kept the bus alive through the
    // throw above.
    bus->Release();
}

STATUS EventBus::IsEventNeeded(uint32_t eventId)
{
    // With no routing table loaded the answer is the same status as for an unknown event, so
    // callers see a single kind of no.
    if (m_Bus == nullptr || m_Bus->RoutedEventIds.Get() == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "IsEventNeeded called when m_EventFilterList is NULL");
        return STATUS_QV_EVENT_NOT_ROUTED;
    }
    const ConfigRouteEntry *route = FindRoute(*m_Bus, eventId);
    if (route == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "EventId not found in event list for QVThrow: 0x%08x", eventId);
        return STATUS_QV_EVENT_NOT_ROUTED;
    }
    // An event can be listed with no items. It then counts as not routed, but unlike a missing
    // entry it is not traced.
    return route->ItemCount != 0 ? STATUS_QV_EVENT_ROUTED : STATUS_QV_EVENT_NOT_ROUTED;
}

STATUS EventBus::GetEventTypeData(uint32_t eventId, uint16_t *fieldCount, const EventFieldEntry **fields)
{
    // The leading :: reaches the free function; inside the class the plain name means this method.
    return ::GetEventTypeData(*m_Manifest, eventId, fieldCount, fields);
}

const FIELD_DATA *EventBus::GetFieldData(uint32_t fieldId)
{
    const FIELD_DATA *data = FindFieldData(*m_Manifest, fieldId);
    // Only a field the table lacks takes the call, which logs it.
    return data != nullptr ? data : ::GetFieldData(*m_Manifest, fieldId);
}

STATUS EventBus::GetEventTypeAttributes(uint32_t eventId, uint8_t *attributeA, uint8_t *attributeB)
{
    return ::GetEventTypeAttributes(*m_Manifest, eventId, attributeA, attributeB);
}

uint32_t EventBus::GetBaseFieldTypeSize(uint16_t fieldType)
{
    // Needs no manifest: the size follows from the field type alone.
    return ::GetBaseFieldTypeSize(fieldType);
}

STATUS EventBus::GetFieldSizeByFieldId(uint32_t fieldId, uint32_t *size)
{
    return ::GetFieldSizeByFieldId(*m_Manifest, fieldId, size);
}

STATUS EventBus::GetFieldTypeByFieldId(uint32_t fieldId, uint16_t *fieldType)
{
    return ::GetFieldTypeByFieldId(*m_Manifest, fieldId, fieldType);
}

uint8_t EventBus::IsOptionalField(IEvent *event, uint32_t fieldId)
{
    uint16_t count = 0;
    const EventFieldEntry *fields = nullptr;
    STATUS status = GetEventTypeData(event->GetEventId(), &count, &fields);
    // 0 stands for a failed lookup, an event without fields, a field the event lacks and a field
    // that is required. Callers cannot tell these apart; only the first two are traced.
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't get field data for event %p: %!STATUS!", event,
                 status);
        return 0;
    }
    if (count == 0 || fields == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "NULL/empty field data for event %p", event);
        return 0;
    }
    for (uint16_t i = 0; i < count; i++) {
        if (fields[i].FieldId == fieldId) {
            // The first entry with this id decides; later ones are not looked at.
            return (fields[i].Flags & EVENT_FIELD_OPTIONAL) != 0 ? 1 : 0;
        }
    }
    return 0;
}

STATUS EventBus::ReservedOperation1()
{
    return STATUS_NOT_IMPLEMENTED;
}

STATUS EventBus::ReservedOperation2()
{
    return STATUS_NOT_IMPLEMENTED;
}

STATUS EventBus::QueryUnsupported(uint64_t *first, uint64_t *second, uint64_t *third)
{
    *first = 0;
    *second = 0;
    *third = 0;
    // The outputs are zeroed even though the call fails, so a caller that ignores the status reads
    // zeros and not stale values.
    return STATUS_NOT_IMPLEMENTED;
}

STATUS EventBus::GetStopEvent(QvEvent **event)
{
    *event = &m_StopEvent;
    // The pointer leads into the bus object and no reference is added, so it is valid only while
    // the caller keeps the bus alive.
    return STATUS_SUCCESS;
}

uint8_t EventBus::IsStopSignaled()
{
    // m_StopEventMade is tested first so that an event that was not made is never queried; the bus
    // then reads as not stopped.
    return m_StopEventMade && QvIsEventSet(&m_StopEvent) ? 1 : 0;
}

void EventBus::SignalBusStop()
{
    // Without a stop event this does nothing, and IsStopSignaled goes on returning 0.
    if (m_StopEventMade) {
        QvSetEvent(&m_StopEvent);
    }
}

void EventBus::MarkCurrent()
{
    m_Current = true;
}
