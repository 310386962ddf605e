/*
 * A loop that may run long in process context (building a large table from a write) lets
 * other tasks have the CPU through KmCondResched, called where the caller holds no lock and is
 * in no read section. In user space the call checks exactly that, as the kernel's might_sleep
 * does (see the fault handler in user/km_env_user.h).
 */
#ifndef TAVRIN_KM_COMMON_KM_SCHED_H
#define TAVRIN_KM_COMMON_KM_SCHED_H

#include "km_types.h"

#ifdef __KERNEL__
#include <linux/sched.h>

static inline void KmCondResched(void)
{
	cond_resched();
}
#else
#ifdef __cplusplus
extern "C" {
#endif
void KmCondResched(void);
#ifdef __cplusplus
}
#endif
#endif

#endif /* TAVRIN_KM_COMMON_KM_SCHED_H */
