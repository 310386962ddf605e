/*
 * Locks for the module cores. Both kinds are short, non-sleeping sections that keep bottom
 * halves off, so the same lock may be taken from a netfilter hook (softirq) and from a /proc
 * write (process context). Never sleep, allocate with AllocatePool or copy from or to user
 * memory while holding one.
 *
 * In the user-space build they are pthread locks, which ThreadSanitizer understands.
 */
#ifndef TAVRIN_KM_COMMON_KM_LOCK_H
#define TAVRIN_KM_COMMON_KM_LOCK_H

#include "km_types.h"

#ifdef __KERNEL__
#include <linux/spinlock.h>

typedef struct {
	spinlock_t Lock;
} KmSpinLock;

typedef struct {
	rwlock_t Lock;
} KmRwLock;

static inline void KmSpinLock_Init(KmSpinLock *l)
{
	spin_lock_init(&l->Lock);
}

static inline void KmSpinLock_Acquire(KmSpinLock *l)
{
	spin_lock_bh(&l->Lock);
}

static inline void KmSpinLock_Release(KmSpinLock *l)
{
	spin_unlock_bh(&l->Lock);
}

/* Kernel locks need no teardown. */
static inline void KmSpinLock_Destroy(KmSpinLock *l)
{
	(void)l;
}

static inline void KmRwLock_Init(KmRwLock *l)
{
	rwlock_init(&l->Lock);
}

static inline void KmRwLock_AcquireShared(KmRwLock *l)
{
	read_lock_bh(&l->Lock);
}

static inline void KmRwLock_ReleaseShared(KmRwLock *l)
{
	read_unlock_bh(&l->Lock);
}

static inline void KmRwLock_AcquireExclusive(KmRwLock *l)
{
	write_lock_bh(&l->Lock);
}

static inline void KmRwLock_ReleaseExclusive(KmRwLock *l)
{
	write_unlock_bh(&l->Lock);
}

static inline void KmRwLock_Destroy(KmRwLock *l)
{
	(void)l;
}
#else
#include <pthread.h>

typedef struct {
	pthread_mutex_t Lock;
} KmSpinLock;

typedef struct {
	pthread_rwlock_t Lock;
} KmRwLock;

#ifdef __cplusplus
extern "C" {
#endif
void KmSpinLock_Init(KmSpinLock *l);
void KmSpinLock_Acquire(KmSpinLock *l);
void KmSpinLock_Release(KmSpinLock *l);
void KmSpinLock_Destroy(KmSpinLock *l);
void KmRwLock_Init(KmRwLock *l);
void KmRwLock_AcquireShared(KmRwLock *l);
void KmRwLock_ReleaseShared(KmRwLock *l);
void KmRwLock_AcquireExclusive(KmRwLock *l);
void KmRwLock_ReleaseExclusive(KmRwLock *l);
void KmRwLock_Destroy(KmRwLock *l);
#ifdef __cplusplus
}
#endif
#endif

#endif /* TAVRIN_KM_COMMON_KM_LOCK_H */
