/*
 * The calling task as the module cores see it: its ids in the initial pid namespace, for
 * log lines ("pinned_lsm[<pid>]: ...") and for keying per-process state.
 */
#ifndef TAVRIN_KM_COMMON_KM_TASK_H
#define TAVRIN_KM_COMMON_KM_TASK_H

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Thread id (the kernel's pid) and thread-group id (the process id). */
int32_t KmTask_CurrentPid(void);
int32_t KmTask_CurrentTgid(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_COMMON_KM_TASK_H */
