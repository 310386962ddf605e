// Events: a signalled flag guarded by a mutex and a condition variable, reset by hand
// (manual reset) or by the one waiter that wakes (automatic reset). Waits take a time-out in
// milliseconds measured on the monotonic clock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "Status.h"

// Milliseconds value that waits without limit (the -1 of the callers).
inline constexpr uint32_t QV_WAIT_INFINITE = 0xFFFFFFFF;

struct QvEvent {
    pthread_mutex_t Mutex;
    pthread_cond_t Condition;
    uint8_t ManualReset;
    // Written under the mutex; QvIsEventSet reads it without.
    std::atomic<uint8_t> Signalled;
};

STATUS QvInitializeEvent(QvEvent *event, bool manualReset, bool initiallySignalled);
void QvDestroyEvent(QvEvent *event);

// Wakes every waiter (manual reset) or one (automatic reset). The wake happens before the
// mutex is released, so a woken waiter may destroy the event as soon as its wait returns.
void QvSetEvent(QvEvent *event);
void QvResetEvent(QvEvent *event);
bool QvIsEventSet(const QvEvent *event);

// STATUS_SUCCESS when signalled (an automatic-reset event is cleared by this waiter),
// STATUS_TIMEOUT when the milliseconds pass first, STATUS_UNSUCCESSFUL on any other error.
STATUS QvWaitForEvent(QvEvent *event, uint32_t milliseconds);
