// Threads of the agent: a joinable POSIX thread that runs one routine with one argument.
// New threads inherit the creating thread's signal mask (the agent blocks nearly every signal
// in main before starting any).
#pragma once

#include <pthread.h>

#include "Status.h"

typedef pthread_t QvThreadHandle;

// Carried by thread pools for platforms that need a per-pool thread context; always null here.
typedef void *QvThreadContext;

typedef void (*QvThreadStartRoutine)(void *argument);

// Starts a thread that runs routine(argument). On failure the handle is cleared and the result
// is STATUS_UNSUCCESSFUL (STATUS_INSUFFICIENT_RESOURCES when the start block cannot be allocated).
STATUS QvCreateThread(QvThreadHandle *handle, QvThreadContext context, QvThreadStartRoutine routine,
                      void *argument);

// Joins the thread; a null handle pointer does nothing.
void QvWaitForThread(QvThreadHandle *handle, QvThreadContext context);

STATUS QvCreateThreadContext(QvThreadContext *context);
void QvDeleteThreadContext(QvThreadContext context);
