/*
 * User-space implementation of the sleeping services of the environment (mutexes, rundown
 * protection, in-flight counts) and of the calling task's ids, for the module cores' tests.
 */
#define _GNU_SOURCE
#include "../km_mutex.h"
#include "../km_rundown.h"
#include "../km_task.h"
#include "../km_wait.h"
#include "km_env_user.h"

#include <unistd.h>

/* Mutexes */

void KmMutex_Init(KmMutex *m)
{
	pthread_mutex_init(&m->Lock, NULL);
	m->Held = false;
}

void KmMutex_Destroy(KmMutex *m)
{
	pthread_mutex_destroy(&m->Lock);
}

void KmMutex_Acquire(KmMutex *m)
{
	KmEnvUser_MightSleep("mutex acquire");
	pthread_mutex_lock(&m->Lock);
	/* Owner is written only with the lock held and before Held is set, so the owning thread never
	   sees its own Held with a stale Owner. */
	m->Owner = pthread_self();
	__atomic_store_n(&m->Held, true, __ATOMIC_RELAXED);
}

void KmMutex_Release(KmMutex *m)
{
	/* Cleared before the unlock: afterwards the next owner may already have set Held, and a late
	   store would wipe that out. */
	__atomic_store_n(&m->Held, false, __ATOMIC_RELAXED);
	pthread_mutex_unlock(&m->Lock);
}

void KmMutex_AssertHeld(KmMutex *m)
{
	/* Owner is only read when Held, which only the owner itself can have set. */
	if (!__atomic_load_n(&m->Held, __ATOMIC_RELAXED) ||
	    !pthread_equal(m->Owner, pthread_self()))
		KmEnvUser_Fault("mutex not held by the caller");
}

/* Rundown: a writer-preferring rwlock, so a closing owner keeps new users out at once. */

int KmRundown_Init(KmRundown *rundown)
{
	pthread_rwlockattr_t attributes;
	int error;

	KmEnvUser_MightSleep("rundown init");
	pthread_rwlockattr_init(&attributes);
	/* With the non-recursive kind, a thread already inside must not enter again: it would queue
	   behind a waiting closer that is itself waiting for that thread to leave. */
	pthread_rwlockattr_setkind_np(
		&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
	error = pthread_rwlock_init(&rundown->Lock, &attributes);
	pthread_rwlockattr_destroy(&attributes);
	/* Any pthread error is folded into -ENOMEM. */
	return error ? -ENOMEM : 0;
}

void KmRundown_Destroy(KmRundown *rundown)
{
	KmEnvUser_MightSleep("rundown destroy");
	pthread_rwlock_destroy(&rundown->Lock);
}

static void (*s_RundownEnterHook)(void *context);
static void *s_RundownEnterHookContext;
/* Counted per thread, so an enter and its leave must run on the same thread. */
static __thread int32_t t_RundownsHeld;

void KmEnvUser_SetRundownEnterHook(void (*hook)(void *context), void *context)
{
	/* The context goes first; the release store of the hook publishes it to a thread whose acquire
	   load sees that hook. */
	__atomic_store_n(&s_RundownEnterHookContext, context, __ATOMIC_RELAXED);
	__atomic_store_n(&s_RundownEnterHook, hook, __ATOMIC_RELEASE);
}

int32_t KmEnvUser_RundownsHeld(void)
{
	return t_RundownsHeld;
}

/* The test's hook, run where a user is about to enter. */
static void RunEnterHook(void)
{
	void (*hook)(void *) =
		__atomic_load_n(&s_RundownEnterHook, __ATOMIC_ACQUIRE);

	if (hook)
		hook(__atomic_load_n(&s_RundownEnterHookContext,
				     __ATOMIC_RELAXED));
}

bool KmRundown_TryEnter(KmRundown *rundown)
{
	RunEnterHook();
	/* Fails rather than waits while the rundown is closed; the count then stays unchanged, so a
	   failed try needs no leave. */
	if (pthread_rwlock_tryrdlock(&rundown->Lock) != 0)
		return false;
	t_RundownsHeld++;
	return true;
}

void KmRundown_Enter(KmRundown *rundown)
{
	KmEnvUser_MightSleep("rundown enter");
	RunEnterHook();
	pthread_rwlock_rdlock(&rundown->Lock);
	t_RundownsHeld++;
}

void KmRundown_Leave(KmRundown *rundown)
{
	t_RundownsHeld--;
	pthread_rwlock_unlock(&rundown->Lock);
}

void KmRundown_Close(KmRundown *rundown)
{
	KmEnvUser_MightSleep("rundown wait");
	/* Returns once every user has left and keeps the write lock, which holds new users out until
	   KmRundown_Reopen, called from this same thread. */
	pthread_rwlock_wrlock(&rundown->Lock);
}

void KmRundown_Reopen(KmRundown *rundown)
{
	pthread_rwlock_unlock(&rundown->Lock);
}

/* In-flight counts */

int KmInFlight_Enter(KmInFlight *inFlight)
{
	pthread_mutex_lock(&inFlight->Lock);
	inFlight->Count++;
	pthread_mutex_unlock(&inFlight->Lock);
	return 0;
}

void KmInFlight_Leave(KmInFlight *inFlight, int token)
{
	(void)token;
	pthread_mutex_lock(&inFlight->Lock);
	/* Only the last leave wakes waiters: going from 2 to 1 signals nothing, from 1 to 0 wakes them
	   all. */
	if (--inFlight->Count == 0)
		pthread_cond_broadcast(&inFlight->Idle);
	pthread_mutex_unlock(&inFlight->Lock);
}

int32_t KmInFlight_Count(KmInFlight *inFlight)
{
	int32_t count;

	pthread_mutex_lock(&inFlight->Lock);
	count = inFlight->Count;
	pthread_mutex_unlock(&inFlight->Lock);
	return count;
}

void KmInFlight_WaitIdle(KmInFlight *inFlight)
{
	KmEnvUser_MightSleep("in-flight wait");
	pthread_mutex_lock(&inFlight->Lock);
	/* Rechecked after each wake-up, since wakes can be spurious and a new enter may raise the
	   count first; waiting does not keep new entries out. */
	while (inFlight->Count != 0)
		pthread_cond_wait(&inFlight->Idle, &inFlight->Lock);
	pthread_mutex_unlock(&inFlight->Lock);
}

/* Task */

int32_t KmTask_CurrentPid(void)
{
	/* The kernel's pid names a single thread, hence gettid; the thread group id is what user space
	   calls the pid. */
	return (int32_t)gettid();
}

int32_t KmTask_CurrentTgid(void)
{
	return (int32_t)getpid();
}
