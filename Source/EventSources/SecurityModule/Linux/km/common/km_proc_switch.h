/*
 * A module's /proc switch (`networkcontained`, `enable`, `pinned`). The value written: at
 * most 8 bytes, an unsigned decimal in the first 7 with an optional trailing newline, and
 * only 0 or 1. The state read back: one of KM_SWITCH_*, moved under the switch's mutex, so
 * that only one writer at a time can leave off or on; that writer owns the switch until it
 * sets the state again.
 */
#ifndef TAVRIN_KM_COMMON_KM_PROC_SWITCH_H
#define TAVRIN_KM_COMMON_KM_PROC_SWITCH_H

#include "km_types.h"
#include "km_mutex.h"

#ifdef __KERNEL__
#include <linux/fs.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KM_PROC_SWITCH_MAX_WRITE 8u

/* States a switch reads back as. */
#define KM_SWITCH_OFF 0
#define KM_SWITCH_SWITCHING_ON 1
#define KM_SWITCH_SWITCHING_OFF 2
#define KM_SWITCH_ON 3

/*
 * Parses a write of `length` bytes at `buffer` (user memory) into *value (0 or 1).
 * Returns 0, -E2BIG for more than 8 bytes, the copy's error, or -EINVAL for anything that
 * is not 0 or 1.
 */
int KmProcSwitch_ParseWrite(const char KM_USER *buffer, size_t length,
			    unsigned int *value);

/* The state, read under `lock`. */
int KmProcSwitch_State(KmMutex *lock, const int *state);
/* Moves *state from `from` to `to` under `lock`; false (and no change) when it is not `from`. */
bool KmProcSwitch_Move(KmMutex *lock, int *state, int from, int to);
/* Sets *state to `to` under `lock`: the end of the owning writer's move. */
void KmProcSwitch_Set(KmMutex *lock, int *state, int to);

#ifdef __KERNEL__
/* A read of a number file: `value` as a decimal line, from *pos on. */
ssize_t KmProcSwitch_ReadLine(char __user *buffer, size_t size, loff_t *pos,
			      int value);
#endif

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_COMMON_KM_PROC_SWITCH_H */
