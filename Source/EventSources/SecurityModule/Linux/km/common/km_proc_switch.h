/*
 * The value written to a module's /proc switch (`networkcontained`, `enable`, `pinned`): at
 * most 8 bytes, an unsigned decimal in the first 7 with an optional trailing newline, and
 * only 0 or 1.
 */
#ifndef TAVRIN_KM_COMMON_KM_PROC_SWITCH_H
#define TAVRIN_KM_COMMON_KM_PROC_SWITCH_H

#include "km_types.h"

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

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_COMMON_KM_PROC_SWITCH_H */
