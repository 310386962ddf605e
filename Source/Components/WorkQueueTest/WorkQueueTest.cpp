/*
 * Turns request events into operations on lists of work items and answers with reply events.
 * ProcessEvent reads the fields and Execute runs the command under m_CommandMutex; RunItem later
 * runs on the work queue's threads and may send a further reply. Both sides meet in TestList,
 * whose counters and request id are guarded by m_Mutex, while m_Lists is touched only by commands
 * and the destructor. FreeList must not be called with m_Mutex held, because it waits for routines
 * that take that mutex. Initialize has to succeed before the first request, since creating items
 * needs m_WorkQueue.
 */
#include "WorkQueueTest.h"

#include <cstring>
#include <utility>

#include "HostServices.h"
#include "IEvent.h"
#include "Pool.h"
#include "Trace.h"

namespace {
constexpr uint32_t POOL_TAG_TEST_LIST = PoolTag("QVwt");
} // namespace

// One work item of a list; Work is null once the item was deleted.
struct TestItem {
    // Leads from the routine's context, which is the item, to its list and on to the component.
    TestList *List;
    WorkItem *Work;
    // Counted only for WQT_RUN_THREE_TIMES, under m_Mutex.
    uint32_t Runs;
};

// The items follow the list in the same allocation.
struct TestList {
    // Has to stay the first member: FindList and the destructor cast a LIST_ENTRY pointer straight
    // to TestList.
    LIST_ENTRY Link;
    WorkQueueTest *Owner;
    uint64_t Handle;
    uint32_t Kind;
    uint32_t Count;
    uint32_t Completed;
    uint64_t RequestId; // of the last activation, echoed by the items' replies
    QvEvent Freeing;    // manual reset: ends the waiting routines early
    TestItem Items[];
};

// The initial values stand in for fields the event leaves out, so a create request without an item
// count makes one item.
struct WorkQueueTest::Request {
    uint64_t Command = 0;
    uint64_t ItemCount = 1;
    uint64_t Kind = 0;
    uint64_t ListHandle = 0;
    uint64_t FirstIndex = 0;
    uint64_t DelayMs = 0;
    uint64_t RequestId = 0;
};

namespace {
// The field's value widened to 64 bits; false when the event does not carry it.
bool ReadNumber(IEventBus *bus, IEvent *event, uint32_t fieldId, uint64_t *value)
{
    const void *field = event->GetFieldPointer(fieldId);
    uint32_t size = 0;
    // Returning before *value is written lets the caller's default survive a missing field.
    if (field == nullptr || QV_FAILED(bus->GetFieldSizeByFieldId(fieldId, &size)) || size == 0) {
        return false;
    }
    *value = 0;
    // Shorter fields fill the low bytes on a little-endian machine and the zeroed rest stays 0;
    // longer ones are cut to 8 bytes.
    std::memcpy(value, field, size < sizeof(*value) ? size : sizeof(*value));
    return true;
}
} // namespace

WorkQueueTest::WorkQueueTest(ComponentContext *owner) : ObjectBase(owner), m_Owner(owner)
{
    InitializeListHead(&m_Lists);
}

WorkQueueTest::~WorkQueueTest()
{
    // FreeList unlinks the head, so the loop ends. The lists go before the queue reference,
    // because freeing them still calls the queue.
    while (!IsListEmpty(&m_Lists)) {
        FreeList(reinterpret_cast<TestList *>(m_Lists.Flink));
    }
    if (m_WorkQueue != nullptr) {
        m_WorkQueue->Release();
    }
}

STATUS WorkQueueTest::Initialize()
{
    STATUS status = HostServices::CreateInstance(m_Owner, CLSID_WorkQueue, IID_IWorkQueue,
                                                 reinterpret_cast<void **>(&m_WorkQueue));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "No WorkQueue. giving up");
    }
    return status;
}

STATUS WorkQueueTest::ProcessEvent(DispatchContext *dispatch, IEvent *event, uint64_t)
{
    // The low 16 bits hold the type: 0x308003D1 gives 0x03D1, which is 977. The component's own
    // reply, 0x308003D2, gives 978 and is ignored here.
    if ((event->GetEventId() & 0xFFFF) != WORK_QUEUE_TEST_REQUEST_TYPE) {
        return STATUS_SUCCESS;
    }
    IEventBus *bus = dispatch->Bus;
    Request request;
    if (!ReadNumber(bus, event, WQT_FIELD_COMMAND, &request.Command)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Required field missing from event");
        return STATUS_INVALID_PARAMETER;
    }
    ReadNumber(bus, event, WQT_FIELD_ITEM_COUNT, &request.ItemCount);
    ReadNumber(bus, event, WQT_FIELD_FIRST_INDEX, &request.FirstIndex);
    ReadNumber(bus, event, WQT_FIELD_DELAY_MS, &request.DelayMs);
    ReadNumber(bus, event, WQT_FIELD_REQUEST_ID, &request.RequestId);
    // Creating needs a routine kind and every other command needs a list handle. If it is missing,
    // the request is still answered, unlike one without a command.
    bool required = request.Command == WQT_CREATE_LIST
                        ? ReadNumber(bus, event, WQT_FIELD_ROUTINE_KIND, &request.Kind)
                        : ReadNumber(bus, event, WQT_FIELD_LIST_HANDLE, &request.ListHandle);
    STATUS status = STATUS_INVALID_PARAMETER;
    // Echoes the requested handle unless CreateList succeeds and puts the new one here; a failed
    // create therefore replies with 0.
    uint64_t listHandle = request.ListHandle;
    if (!required) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Required field missing from event");
    } else {
        status = Execute(request, &listHandle);
    }
    Reply(uint32_t(request.Command), status, request.RequestId, listHandle);
    return status;
}

STATUS WorkQueueTest::Execute(const Request &request, uint64_t *listHandle)
{
    // Commands run one at a time; the items' routines take only m_Mutex, so a command may wait
    // for a running routine.
    std::lock_guard commands(m_CommandMutex);
    switch (request.Command) {
    case WQT_CREATE_LIST:
        return CreateList(request, listHandle);
    case WQT_ACTIVATE:
    case WQT_DELETE:
    case WQT_CANCEL:
        return ActOnItems(request);
    case WQT_FREE_LIST: {
        TestList *list = FindList(request.ListHandle);
        if (list == nullptr) {
            return STATUS_NOT_FOUND;
        }
        FreeList(list);
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

STATUS WorkQueueTest::CreateList(const Request &request, uint64_t *listHandle)
{
    if (request.Kind < WQT_COUNT_COMPLETIONS || request.Kind > WQT_RUN_THREE_TIMES ||
        request.ItemCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard hold(m_Mutex);
        // Subtracting from the limit avoids overflow with a huge 64-bit count, and m_LiveItems
        // never exceeds the limit. With 5 alive, 3 more pass (3 > 3 is false) and 4 are refused.
        if (request.ItemCount > MAXIMUM_LIVE_ITEMS - m_LiveItems) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Item count %I64u refused: %u of at most %u work items alive",
                     request.ItemCount, m_LiveItems, MAXIMUM_LIVE_ITEMS);
            return STATUS_INVALID_PARAMETER;
        }
        // The slots are taken before anything is allocated, so each failure below has to give them
        // back, directly or through FreeList.
        m_LiveItems += uint32_t(request.ItemCount);
    }
    auto count = uint32_t(request.ItemCount);
    // Pool memory runs no constructors, so every member is set by hand below.
    auto *list = static_cast<TestList *>(
        AllocatePool(NonPagedPool, sizeof(TestList) + count * sizeof(TestItem), POOL_TAG_TEST_LIST));
    STATUS status =
        list != nullptr ? QvInitializeEvent(&list->Freeing, true, false) : STATUS_INSUFFICIENT_RESOURCES;
    if (QV_FAILED(status)) {
        if (list != nullptr) {
            // FreeList cannot be used yet: neither the event nor the link is initialized.
            FreePool(list, POOL_TAG_TEST_LIST);
        }
        std::lock_guard hold(m_Mutex);
        m_LiveItems -= count;
        return status;
    }
    // Null Work pointers let FreeList skip the items not yet created when CreateWorkItem fails
    // halfway.
    std::memset(&list->Items, 0, count * sizeof(TestItem));
    list->Owner = this;
    list->Handle = m_NextHandle++;
    list->Kind = uint32_t(request.Kind);
    list->Count = count;
    list->Completed = 0;
    list->RequestId = 0;
    // Linking the entry to itself makes FreeList's RemoveEntryList harmless for a list that never
    // reached m_Lists.
    InitializeListHead(&list->Link);
    for (uint32_t i = 0; i < count; i++) {
        list->Items[i].List = list;
        status = m_WorkQueue->CreateWorkItem(RunItem, nullptr, &list->Items[i], &list->Items[i].Work);
        if (QV_FAILED(status)) {
            FreeList(list);
            return status;
        }
    }
    // Only a complete list becomes visible to FindList.
    InsertTailList(&m_Lists, &list->Link);
    *listHandle = list->Handle;
    return STATUS_SUCCESS;
}

STATUS WorkQueueTest::ActOnItems(const Request &request)
{
    TestList *list = FindList(request.ListHandle);
    if (list == nullptr) {
        return STATUS_NOT_FOUND;
    }
    if (request.Command == WQT_ACTIVATE) {
        std::lock_guard hold(m_Mutex);
        // Stored before the first activation, because with no delay a routine may run and read it
        // at once.
        list->RequestId = request.RequestId;
    }
    // A first index at or past the end acts on nothing and still succeeds.
    for (uint64_t i = request.FirstIndex; i < list->Count; i++) {
        TestItem *item = &list->Items[i];
        if (item->Work == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "unexpected null handle %d", int(i));
            continue;
        }
        STATUS status = STATUS_SUCCESS;
        if (request.Command == WQT_ACTIVATE) {
            status = m_WorkQueue->ActivateWorkItem(item->Work, uint32_t(request.DelayMs));
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_SHARED, "ActivateWorkItem failed: %!STATUS!", status);
            }
        } else if (request.Command == WQT_CANCEL) {
            status = m_WorkQueue->CancelWorkItem(item->Work);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_SHARED, "CancelWorkItem failed: %!STATUS!", status);
            }
        } else {
            // Clearing Work marks the item deleted, so later commands and FreeList do not release
            // it again.
            m_WorkQueue->ReleaseWorkItem(std::exchange(item->Work, nullptr));
        }
        if (QV_FAILED(status)) {
            // The first failure ends the command; items already handled keep their new state.
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Releases the list's items (waiting for routines still running), frees it and gives its slots
// back to the item limit.
void WorkQueueTest::FreeList(TestList *list)
{
    RemoveEntryList(&list->Link);
    // Set before the releases below, which would otherwise each wait up to WAIT_MS for a routine
    // waiting on this event.
    QvSetEvent(&list->Freeing);
    for (uint32_t i = 0; i < list->Count; i++) {
        if (list->Items[i].Work != nullptr) {
            m_WorkQueue->ReleaseWorkItem(list->Items[i].Work);
        }
    }
    {
        std::lock_guard hold(m_Mutex);
        m_LiveItems -= list->Count;
    }
    // Only now has every routine that could use the event or the list's memory ended.
    QvDestroyEvent(&list->Freeing);
    FreePool(list, POOL_TAG_TEST_LIST);
}

TestList *WorkQueueTest::FindList(uint64_t handle)
{
    for (LIST_ENTRY *link = m_Lists.Flink; link != &m_Lists; link = link->Flink) {
        if (auto *list = reinterpret_cast<TestList *>(link); list->Handle == handle) {
            return list;
        }
    }
    QV_TRACE(TRACE_ERROR, FAC_SHARED, "work handle %I64d not found in TestList", int64_t(handle));
    return nullptr;
}

void WorkQueueTest::RunItem(WorkItem *work, void *context)
{
    auto *item = static_cast<TestItem *>(context);
    TestList *list = item->List;
    WorkQueueTest *self = list->Owner;
    bool reply = true;
    uint64_t requestId = 0;
    {
        std::lock_guard hold(self->m_Mutex);
        // Copied under the lock, so a later activation that changes the id during the wait below
        // does not alter this run's reply.
        requestId = list->RequestId;
        if (list->Kind == WQT_COUNT_COMPLETIONS) {
            // With three items the counter gives 1, 2, 3, and only the run that reaches 3 replies.
            reply = ++list->Completed == list->Count;
        } else if (list->Kind == WQT_RUN_THREE_TIMES) {
            // Runs 1 and 2 schedule the item again; run 3 replies.
            reply = ++item->Runs >= REPEAT_RUNS;
        }
    }
    if (list->Kind == WQT_WAIT_THEN_REPLY) {
        // Waits without m_Mutex, so other routines and commands can go on. The result does not
        // matter: a timeout and an early end both lead to the reply.
        QvWaitForEvent(&list->Freeing, WAIT_MS);
    }
    if (list->Kind == WQT_RUN_THREE_TIMES && !reply) {
        STATUS status = self->m_WorkQueue->ActivateWorkItem(work, REPEAT_MS);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "ActivateWorkItem failed: %!STATUS!", status);
        }
    }
    if (reply) {
        // Uses the activate command's number, so this reply looks like the answer to that command
        // and can even be thrown before it.
        self->Reply(WQT_ACTIVATE, STATUS_SUCCESS, requestId, list->Handle);
    }
}

void WorkQueueTest::Reply(uint32_t command, STATUS status, uint64_t requestId, uint64_t listHandle)
{
    IEventBus *bus = nullptr;
    if (QV_FAILED(
            HostServices::GetEventBusByContext(m_Owner, IID_IEventBus, reinterpret_cast<void **>(&bus)))) {
        return;
    }
    IPopulateEvent *populate = nullptr;
    STATUS created = HostServices::CreateInstance(m_Owner, CLSID_PopulateEvent, IID_IPopulateEvent,
                                                  reinterpret_cast<void **>(&populate));
    if (QV_FAILED(created)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "CreateInterface failed: %!STATUS!", created);
        bus->Release();
        return;
    }
    uint64_t commandValue = command;
    // Going through uint32_t keeps the upper half zero: 0xC000000D becomes 0x00000000C000000D, not
    // a sign-extended value.
    uint64_t statusValue = uint32_t(status);
    auto fields = EventFields(WQT_FIELD_COMMAND, &commandValue, WQT_FIELD_STATUS, &statusValue,
                              WQT_FIELD_REQUEST_ID, &requestId, WQT_FIELD_LIST_HANDLE, &listHandle);
    IEvent *event = nullptr;
    STATUS populated = populate->FastPopulate(EVENT_ID_WORK_QUEUE_TEST_REPLY, bus, &event, fields.data());
    populate->Release();
    if (QV_FAILED(populated)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "FastPopulate failed: %!STATUS!", populated);
    } else {
        bus->QVThrow(event);
    }
    bus->Release();
}
