/*
 * Rundown protection of something that can go away while others run into it, such as a
 * module bound at run time. Users enter without blocking and skip the protected object when
 * they cannot, or (in process context) wait until they can; the owner closes the rundown,
 * which waits until every user inside has left and keeps new ones out, changes the object,
 * and reopens it.
 *
 *   user:   if (KmRundown_TryEnter(r)) { ...use...; KmRundown_Leave(r); }
 *   owner:  KmRundown_Close(r); ...replace or clear...; KmRundown_Reopen(r);
 *
 * TryEnter and Leave may run in atomic context (a tracepoint probe); a user may sleep while
 * inside. Enter, Close and Reopen may sleep; Close is called from process context by one
 * owner at a time, which also reopens.
 *
 * Kernel: a per-CPU read-write semaphore, so entering costs a per-CPU increment; its
 * services are GPL-only and live in km/gpl. User space: a writer-preferring rwlock.
 */
#ifndef TAVRIN_KM_COMMON_KM_RUNDOWN_H
#define TAVRIN_KM_COMMON_KM_RUNDOWN_H

#include "km_types.h"

#ifdef __KERNEL__
#include <linux/percpu-rwsem.h>

typedef struct {
	struct percpu_rw_semaphore sem;
} KmRundown;
#else
#include <pthread.h>

typedef struct {
	pthread_rwlock_t Lock;
} KmRundown;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or -ENOMEM. The rundown starts open. */
int KmRundown_Init(KmRundown *rundown);
void KmRundown_Destroy(KmRundown *rundown);
/* True when entered; false while the rundown is closed or closing. Never blocks. */
bool KmRundown_TryEnter(KmRundown *rundown);
/* Enters, waiting while the rundown is closed or closing. Process context. */
void KmRundown_Enter(KmRundown *rundown);
void KmRundown_Leave(KmRundown *rundown);
/* Keeps new users out and waits until those inside have left. */
void KmRundown_Close(KmRundown *rundown);
void KmRundown_Reopen(KmRundown *rundown);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_COMMON_KM_RUNDOWN_H */
