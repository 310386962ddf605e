/*
 * Sleeping mutexes for the module cores: the long sections of a /proc write (binding a
 * module, registering probes) that may wait, allocate or copy from user memory. Never taken
 * in a hook that may run in atomic context; use km_lock.h there.
 *
 * Define one with KM_DEFINE_MUTEX(name). KmMutex_AssertHeld states the caller's lock
 * (lockdep_assert_held in the kernel, an owner check in the user-space build).
 */
#ifndef TAVRIN_KM_COMMON_KM_MUTEX_H
#define TAVRIN_KM_COMMON_KM_MUTEX_H

#include "km_types.h"

#ifdef __KERNEL__
#include <linux/lockdep.h>
#include <linux/mutex.h>

typedef struct {
	struct mutex Lock;
} KmMutex;

#define KM_DEFINE_MUTEX(name) \
	KmMutex name = { .Lock = __MUTEX_INITIALIZER(name.Lock) }

/* A mutex inside an allocated object; one lockdep class per call site. */
#define KmMutex_Init(m) mutex_init(&(m)->Lock)

static inline void KmMutex_Destroy(KmMutex *m)
{
	mutex_destroy(&m->Lock);
}

static inline void KmMutex_Acquire(KmMutex *m)
{
	mutex_lock(&m->Lock);
}

static inline void KmMutex_Release(KmMutex *m)
{
	mutex_unlock(&m->Lock);
}

#define KmMutex_AssertHeld(m) lockdep_assert_held(&(m)->Lock)
#else
#include <pthread.h>

typedef struct {
	pthread_mutex_t Lock;
	pthread_t Owner; /* valid while Held */
	bool Held;
} KmMutex;

#define KM_DEFINE_MUTEX(name) \
	KmMutex name = { PTHREAD_MUTEX_INITIALIZER, 0, false }

#ifdef __cplusplus
extern "C" {
#endif
void KmMutex_Init(KmMutex *m);
void KmMutex_Destroy(KmMutex *m);
void KmMutex_Acquire(KmMutex *m);
void KmMutex_Release(KmMutex *m);
/* Reports a fault (user/km_env_user.h) unless the calling thread holds the mutex. */
void KmMutex_AssertHeld(KmMutex *m);
#ifdef __cplusplus
}
#endif
#endif

#endif /* TAVRIN_KM_COMMON_KM_MUTEX_H */
