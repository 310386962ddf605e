/*
 * Tasks inside a piece of code, with a wait until every one that entered has left: what lets a
 * module remove a hook that may sleep and know when the last task that entered it is gone.
 *
 *   KM_DEFINE_IN_FLIGHT(s_Hooks);
 *   user:   token = KmInFlight_Enter(&s_Hooks); ...may sleep...; KmInFlight_Leave(&s_Hooks, token);
 *   owner:  make the code unreachable; KmInFlight_WaitIdle(&s_Hooks);
 *
 * Enter and Leave may run in atomic context and are on every forwarded hook's path, so they
 * write only per-CPU data: in the kernel this is sleepable RCU (SRCU), whose read side is a
 * per-CPU count. WaitIdle sleeps, in process context, and returns once every task that
 * entered before it has left. The SRCU services are GPL-only: only the pinned module uses this.
 * User space: a count under a mutex.
 */
#ifndef TAVRIN_KM_COMMON_KM_WAIT_H
#define TAVRIN_KM_COMMON_KM_WAIT_H

#include "km_types.h"

#ifdef __KERNEL__
#include <linux/srcu.h>

typedef struct {
	struct srcu_struct *Srcu;
} KmInFlight;

/* A module's static SRCU domain is set up and torn down with the module. */
#define KM_DEFINE_IN_FLIGHT(name)        \
	DEFINE_STATIC_SRCU(name##_Srcu); \
	static KmInFlight name = {       \
		.Srcu = &name##_Srcu,    \
	}

static inline int KmInFlight_Enter(KmInFlight *inFlight)
{
	return srcu_read_lock(inFlight->Srcu);
}

static inline void KmInFlight_Leave(KmInFlight *inFlight, int token)
{
	srcu_read_unlock(inFlight->Srcu, token);
}

static inline void KmInFlight_WaitIdle(KmInFlight *inFlight)
{
	synchronize_srcu(inFlight->Srcu);
}
#else
#include <pthread.h>

typedef struct {
	int32_t Count;
	pthread_mutex_t Lock;
	pthread_cond_t Idle;
} KmInFlight;

#define KM_IN_FLIGHT_INIT                                              \
	{                                                              \
		0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER \
	}
#define KM_DEFINE_IN_FLIGHT(name) static KmInFlight name = KM_IN_FLIGHT_INIT

#ifdef __cplusplus
extern "C" {
#endif

/* The token is for Leave. */
int KmInFlight_Enter(KmInFlight *inFlight);
void KmInFlight_Leave(KmInFlight *inFlight, int token);
int32_t KmInFlight_Count(KmInFlight *inFlight);
/* Returns once the count is 0. */
void KmInFlight_WaitIdle(KmInFlight *inFlight);

#ifdef __cplusplus
}
#endif
#endif

#endif /* TAVRIN_KM_COMMON_KM_WAIT_H */
