/*
 * Runs caller-supplied list entries through one work routine on a fixed set of threads. Enqueue
 * links an entry at the tail of the pending list, and a worker loops in Take until it can unlink
 * the head, then calls the routine outside the lock. The pending list is shared by producers and
 * workers under one mutex and condition. Shutdown uses the same path: the destructor puts a
 * sentinel entry at the head, and each worker that takes it puts it back and exits.
 */
#include "Queue.h"

#include "Trace.h"

namespace {
constexpr uint32_t QUEUE_WORKERS_TAG = PoolTag("QVQw");
constexpr uint8_t ITEM_RUN = 0;
constexpr uint8_t ITEM_CANCELLED = 1;

// The queue whose worker the calling thread is, if any.
thread_local Queue *t_WorkerOf = nullptr;
} // namespace

Queue::Queue(QueueWorkRoutine routine, void *context) : m_WorkRoutine(routine), m_Context(context)
{
    InitializeOwnedMutex(&m_Mutex);
    pthread_cond_init(&m_Condition, nullptr);
    InitializeListHead(&m_Pending);
    InitializeListHead(&m_StopItem);
}

STATUS CreateQueueInstance(QueueWorkRoutine routine, uint32_t workerCount, uintptr_t, uintptr_t,
                           void *context, Queue **queue)
{
    auto *created = new Queue(routine, context);
    if (created == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_QUEUE, "Cannot allocate Queue.");
        QV_TRACE(TRACE_ERROR, FAC_QUEUE, "Initialize failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = created->StartWorkers(workerCount);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_QUEUE, "Initialize failed:%!STATUS!", status);
        // Dropping the reference here runs the destructor, which stops and joins the workers that
        // did start.
        created->Release();
        return status;
    }
    *queue = created;
    return STATUS_SUCCESS;
}

STATUS Queue::StartWorkers(uint32_t count)
{
    m_Workers = static_cast<QvThreadHandle *>(
        AllocatePool(NonPagedPool, sizeof(QvThreadHandle) * size_t(count), QUEUE_WORKERS_TAG));
    if (m_Workers == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_QUEUE, "Cannot allocate Queue Worker Threads.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (uint32_t i = 0; i < count; i++) {
        STATUS status = QvCreateThread(&m_Workers[i], nullptr, WorkerMain, this);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_QUEUE, "Cannot create Queue Worker Thread: error = %d.", status);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Counted only after creation succeeds, so the destructor joins valid handles only: if the
        // third of four creations fails, the count is 2 and handles 0 and 1 are joined.
        m_WorkerCount++;
    }
    return STATUS_SUCCESS;
}

LIST_ENTRY *Queue::Take()
{
    AcquireOwnedMutex(&m_Mutex);
    // Rechecked after each wake, because a wait can end spuriously or another worker may have
    // emptied the list first.
    while (IsListEmpty(&m_Pending)) {
        WaitOwnedMutexCondition(&m_Condition, &m_Mutex);
    }
    LIST_ENTRY *item = RemoveHeadList(&m_Pending);
    ReleaseOwnedMutex(&m_Mutex);
    return item;
}

void Queue::WorkerMain(void *argument)
{
    auto *queue = static_cast<Queue *>(argument);
    t_WorkerOf = queue;
    for (;;) {
        LIST_ENTRY *item = queue->Take();
        if (item == &queue->m_StopItem) {
            // Pass the stop on: the next worker to wake meets it in turn.
            AcquireOwnedMutex(&queue->m_Mutex);
            // Back at the head, not the tail, so the remaining workers stop before reaching the
            // waiting items.
            InsertHeadList(&queue->m_Pending, item);
            pthread_cond_signal(&queue->m_Condition);
            ReleaseOwnedMutex(&queue->m_Mutex);
            break;
        }
        // The mutex is not held here, so the routine may call Enqueue, and with several workers
        // calls can overlap.
        queue->m_WorkRoutine(item, ITEM_RUN, queue->m_Context);
    }
    t_WorkerOf = nullptr;
}

void Queue::Enqueue(LIST_ENTRY *item)
{
    AcquireOwnedMutex(&m_Mutex);
    InsertTailList(&m_Pending, item);
    pthread_cond_signal(&m_Condition);
    ReleaseOwnedMutex(&m_Mutex);
}

bool Queue::IsWorkerThread()
{
    return t_WorkerOf == this;
}

Queue::~Queue()
{
    // Items already waiting stay behind the stop item and are drained below as cancelled.
    AcquireOwnedMutex(&m_Mutex);
    InsertHeadList(&m_Pending, &m_StopItem);
    pthread_cond_signal(&m_Condition);
    ReleaseOwnedMutex(&m_Mutex);
    for (uint32_t i = 0; i < m_WorkerCount; i++) {
        QvWaitForThread(&m_Workers[i], nullptr);
    }
    // Every worker has ended, so the list is this thread's alone now.
    while (!IsListEmpty(&m_Pending)) {
        LIST_ENTRY *item = RemoveHeadList(&m_Pending);
        // The last worker put the stop item back, so it is still listed; it is a member of the
        // queue, not a caller's record.
        if (item != &m_StopItem) {
            m_WorkRoutine(item, ITEM_CANCELLED, m_Context);
        }
    }
    FreePool(m_Workers, QUEUE_WORKERS_TAG);
    pthread_cond_destroy(&m_Condition);
    DestroyOwnedMutex(&m_Mutex);
}
