#include "QvEvent.h"

#include <cerrno>
#include <ctime>

namespace {
// Waits are measured on the monotonic clock so that a step of the wall clock neither
// stretches nor cuts them short.
constexpr clockid_t WAIT_CLOCK = CLOCK_MONOTONIC;

timespec DeadlineAfter(uint32_t milliseconds)
{
    timespec deadline;
    clock_gettime(WAIT_CLOCK, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += long(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// Called with the mutex held and the event signalled.
void ConsumeSignal(QvEvent *event)
{
    if (!event->ManualReset) {
        event->Signalled.store(0, std::memory_order_relaxed);
    }
}
} // namespace

STATUS QvInitializeEvent(QvEvent *event, bool manualReset, bool initiallySignalled)
{
    pthread_mutex_init(&event->Mutex, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, WAIT_CLOCK);
    pthread_cond_init(&event->Condition, &attributes);
    pthread_condattr_destroy(&attributes);
    event->ManualReset = manualReset ? 1 : 0;
    event->Signalled.store(initiallySignalled ? 1 : 0, std::memory_order_relaxed);
    return STATUS_SUCCESS;
}

void QvDestroyEvent(QvEvent *event)
{
    pthread_cond_destroy(&event->Condition);
    pthread_mutex_destroy(&event->Mutex);
}

void QvSetEvent(QvEvent *event)
{
    pthread_mutex_lock(&event->Mutex);
    event->Signalled.store(1, std::memory_order_relaxed);
    // Wake while still holding the mutex: a waiter cannot return (and free an event that lives
    // on its stack) before this thread has let go of the event entirely.
    if (event->ManualReset) {
        pthread_cond_broadcast(&event->Condition);
    } else {
        pthread_cond_signal(&event->Condition);
    }
    pthread_mutex_unlock(&event->Mutex);
}

void QvResetEvent(QvEvent *event)
{
    pthread_mutex_lock(&event->Mutex);
    event->Signalled.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&event->Mutex);
}

bool QvIsEventSet(const QvEvent *event)
{
    return event->Signalled.load(std::memory_order_relaxed) != 0;
}

STATUS QvWaitForEvent(QvEvent *event, uint32_t milliseconds)
{
    const bool unlimited = milliseconds == QV_WAIT_INFINITE;
    const timespec deadline = unlimited ? timespec{} : DeadlineAfter(milliseconds);
    // The mutex is only ever held to read or change the flag, never across a wait, so taking
    // it is bounded; the deadline governs the wait itself.
    if (pthread_mutex_lock(&event->Mutex) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    STATUS status = STATUS_SUCCESS;
    while (event->Signalled.load(std::memory_order_relaxed) == 0) {
        int error = unlimited ? pthread_cond_wait(&event->Condition, &event->Mutex)
                              : pthread_cond_timedwait(&event->Condition, &event->Mutex, &deadline);
        if (error != 0) {
            status = error == ETIMEDOUT ? STATUS_TIMEOUT : STATUS_UNSUCCESSFUL;
            break;
        }
    }
    // A signal that raced the time-out still counts.
    if (event->Signalled.load(std::memory_order_relaxed) != 0) {
        ConsumeSignal(event);
        status = STATUS_SUCCESS;
    }
    pthread_mutex_unlock(&event->Mutex);
    return status;
}
