/*
 * Publish and read of a read-mostly object (a rule set, a table) without a shared write on
 * the read side, so that per-packet readers on many CPUs never bounce a cache line:
 *
 *   slot:    struct Thing KM_RCU *slot;
 *   reader:  KmRcu_ReadLock(); p = KM_RCU_DEREFERENCE(slot); ...use p...; KmRcu_ReadUnlock();
 *   writer:  (serialised by its own lock) old = slot; KM_RCU_ASSIGN_POINTER(slot, new);
 *            KmRcu_Synchronize(); free old.
 *
 * A reader must not sleep and must not keep the pointer past KmRcu_ReadUnlock; one that needs
 * the object longer takes a reference count on it inside the read section. KmRcu_Synchronize
 * returns once every read section that might have seen the old pointer has ended; it may
 * sleep, so it is called from process context without locks held.
 *
 * Kernel: bottom-half RCU read sections (rcu_read_lock_bh, which since 5.0 the normal grace
 * period waits for) and synchronize_net; both are open to modules of any licence, which
 * rcu_read_lock (under PREEMPT_RCU) and synchronize_rcu are not. User space: a per-thread
 * sequence counter that the writer scans (see user/km_env_user.c).
 */
#ifndef TAVRIN_KM_COMMON_KM_RCU_H
#define TAVRIN_KM_COMMON_KM_RCU_H

#include "km_types.h"

#ifdef __KERNEL__
#include <linux/rcupdate.h>
#include <linux/netdevice.h>

/* Marks the published pointer, so that sparse finds any access that bypasses the macros. */
#define KM_RCU __rcu

static inline void KmRcu_ReadLock(void)
{
	rcu_read_lock_bh();
}

static inline void KmRcu_ReadUnlock(void)
{
	rcu_read_unlock_bh();
}

static inline void KmRcu_Synchronize(void)
{
	synchronize_net();
}

#define KM_RCU_DEREFERENCE(slot) rcu_dereference_bh(slot)
#define KM_RCU_ASSIGN_POINTER(slot, value) rcu_assign_pointer(slot, value)
/* Reads the slot where the writer's own lock already excludes other writers. */
#define KM_RCU_DEREFERENCE_WRITER(slot) rcu_dereference_protected(slot, 1)
#else
#define KM_RCU

#ifdef __cplusplus
extern "C" {
#endif
void KmRcu_ReadLock(void);
void KmRcu_ReadUnlock(void);
void KmRcu_Synchronize(void);
#ifdef __cplusplus
}
#endif

#define KM_RCU_DEREFERENCE(slot) __atomic_load_n(&(slot), __ATOMIC_SEQ_CST)
#define KM_RCU_ASSIGN_POINTER(slot, value) \
	__atomic_store_n(&(slot), (value), __ATOMIC_SEQ_CST)
#define KM_RCU_DEREFERENCE_WRITER(slot) \
	__atomic_load_n(&(slot), __ATOMIC_RELAXED)
#endif

#endif /* TAVRIN_KM_COMMON_KM_RCU_H */
