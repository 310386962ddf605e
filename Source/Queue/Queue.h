// Queue: the generic first-in, first-out work queue with a fixed number of worker threads.
// Items are intrusive (the caller's record starts with a LIST_ENTRY); the work routine owns an
// item once it is called with it. When the last reference goes, the workers stop one after
// another and every item still waiting is handed to the work routine as cancelled, so each
// item reaches the routine exactly once.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "ListEntry.h"
#include "ObjectBase.h"
#include "OwnedMutex.h"
#include "QvThread.h"

// cancelled is 0 for normal work and 1 for an item drained when the queue is destroyed.
typedef void (*QueueWorkRoutine)(LIST_ENTRY *item, uint8_t cancelled, void *context);

class Queue : public Implements<> {
public:
    // Appends at the tail and wakes one waiting worker; never fails.
    virtual void Enqueue(LIST_ENTRY *item);
    // True on the queue's own workers: they must not drop the last reference (it joins them).
    virtual bool IsWorkerThread();

protected:
    ~Queue() override;

private:
    friend STATUS CreateQueueInstance(QueueWorkRoutine, uint32_t, uintptr_t, uintptr_t, void *, Queue **);
    Queue(QueueWorkRoutine routine, void *context);
    STATUS StartWorkers(uint32_t count);
    static void WorkerMain(void *argument);
    LIST_ENTRY *Take();

    QueueWorkRoutine m_WorkRoutine;
    void *m_Context;
    LIST_ENTRY m_StopItem;
    OwnedMutex m_Mutex;
    pthread_cond_t m_Condition;
    LIST_ENTRY m_Pending;
    uint32_t m_WorkerCount = 0;
    QvThreadHandle *m_Workers = nullptr;
};

// Creates the queue and starts its workers. The two reserved arguments are ignored. On failure
// (0xC000009A) the workers already started have been stopped again and *queue is untouched.
STATUS CreateQueueInstance(QueueWorkRoutine routine, uint32_t workerCount, uintptr_t reserved1,
                           uintptr_t reserved2, void *context, Queue **queue);
