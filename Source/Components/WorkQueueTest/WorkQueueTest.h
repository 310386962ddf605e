// WorkQueueTest: the component through which the cloud exercises the shared work queue. Each
// request event (type number 977) creates, activates, cancels, deletes or frees a list of test
// work items, and every command is answered with a reply event; the items' routines reply again
// when they have run. The number of items alive at once is capped, so requests cannot exhaust
// memory or hold every worker of the shared queue.
#pragma once

#include <cstdint>
#include <mutex>

#include "ComponentModel.h"
#include "IEventBus.h"
#include "IWorkQueue.h"
#include "ListEntry.h"
#include "ObjectBase.h"
#include "QvEvent.h"

inline constexpr uint32_t WORK_QUEUE_TEST_REQUEST_TYPE = 977;
inline constexpr uint32_t EVENT_ID_WORK_QUEUE_TEST_REPLY = 0x308003D2;

enum WorkQueueTestField : uint32_t {
    WQT_FIELD_STATUS = 4,
    WQT_FIELD_COMMAND = 5,
    WQT_FIELD_ITEM_COUNT = 37,
    WQT_FIELD_FIRST_INDEX = 47,
    WQT_FIELD_REQUEST_ID = 134,
    WQT_FIELD_LIST_HANDLE = 144,
    WQT_FIELD_ROUTINE_KIND = 298,
    WQT_FIELD_DELAY_MS = 593,
};

enum WorkQueueTestCommand : uint32_t {
    WQT_CREATE_LIST = 1,
    WQT_ACTIVATE = 2,
    WQT_DELETE = 3,
    WQT_CANCEL = 4,
    WQT_FREE_LIST = 5,
};

enum WorkQueueTestRoutine : uint32_t {
    WQT_COUNT_COMPLETIONS = 1, // reply once every item of the list ran
    WQT_WAIT_THEN_REPLY = 2,   // wait 10 s, then reply
    WQT_RUN_THREE_TIMES = 3,   // re-activate every 2000 ms; reply after the third run
};

struct TestList;

class WorkQueueTest : public Implements<IEventConsumer> {
public:
    // Items of all lists together (a deleted item keeps its slot until its list is freed): below
    // the work queue's 10 workers, so items that wait can never hold all of them.
    static constexpr uint32_t MAXIMUM_LIVE_ITEMS = 8;
    static constexpr uint32_t WAIT_MS = 10000;
    static constexpr uint32_t REPEAT_MS = 2000;
    static constexpr uint32_t REPEAT_RUNS = 3;

    explicit WorkQueueTest(ComponentContext *owner);

    // Takes a reference on the work queue singleton.
    STATUS Initialize();

    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, uint64_t route) override;

protected:
    ~WorkQueueTest() override;

private:
    struct Request;

    STATUS Execute(const Request &request, uint64_t *listHandle);
    STATUS CreateList(const Request &request, uint64_t *listHandle);
    STATUS ActOnItems(const Request &request);
    void FreeList(TestList *list);
    TestList *FindList(uint64_t handle);
    void Reply(uint32_t command, STATUS status, uint64_t requestId, uint64_t listHandle);
    static void RunItem(WorkItem *item, void *context);

    ComponentContext *m_Owner;
    IWorkQueue *m_WorkQueue = nullptr;
    QvEvent m_Stop;            // manual reset: set at destruction, ends the waiting routines early
    std::mutex m_CommandMutex; // one command at a time
    std::mutex m_Mutex;        // counters and request ids the routines read
    LIST_ENTRY m_Lists;
    uint64_t m_NextHandle = 1;
    uint32_t m_LiveItems = 0; // slots of the lists alive
};
