/*
 * A count of tasks inside a piece of code, with a wait until none is: what lets a module
 * remove a hook that may sleep and know when the last task that entered it has left.
 *
 *   user:   KmInFlight_Enter(c); ...may sleep...; KmInFlight_Leave(c);
 *   owner:  make the code unreachable; KmInFlight_WaitIdle(c);
 *
 * Enter and Leave may run in atomic context; WaitIdle sleeps, in process context.
 */
#ifndef TAVRIN_KM_COMMON_KM_WAIT_H
#define TAVRIN_KM_COMMON_KM_WAIT_H

#include "km_types.h"

#ifdef __KERNEL__
#include <linux/atomic.h>

typedef struct {
	atomic_t Count;
} KmInFlight;

#define KM_IN_FLIGHT_INIT               \
	{                               \
		.Count = ATOMIC_INIT(0) \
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
#endif

#ifdef __cplusplus
extern "C" {
#endif

void KmInFlight_Enter(KmInFlight *inFlight);
void KmInFlight_Leave(KmInFlight *inFlight);
int32_t KmInFlight_Count(KmInFlight *inFlight);
/* Returns once the count is 0. */
void KmInFlight_WaitIdle(KmInFlight *inFlight);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_COMMON_KM_WAIT_H */
