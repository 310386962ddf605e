/*
 * The two switches of /proc/tavrin_lsm_pinned_<release>: `enable` binds ("1") or unbinds
 * ("0") a serviceable module and reads back the binding state; `pinned` takes ("1") or drops
 * ("0") the module's reference on itself, without which it cannot be removed, and reads back
 * 1 or 0. Both take the switch format of km_proc_switch.h.
 */
#ifndef TAVRIN_KM_PINNED_SWITCHES_H
#define TAVRIN_KM_PINNED_SWITCHES_H

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct PinnedSelfOps {
	/* A reference on the module itself; false while the module is being removed. */
	bool (*TakeSelfReference)(void);
	void (*DropSelfReference)(void);
};

/* Pins the module at start: 0, or -EBUSY when no self reference can be had. */
int PinnedSwitches_Init(const struct PinnedSelfOps *ops);
/* Drops the pin should it still be held (a start that fails after pinning). */
void PinnedSwitches_Exit(void);

int PinnedSwitches_ReadPinned(void);
/* Both return the write length, or a negative error. */
ssize_t PinnedSwitches_WriteEnable(const char KM_USER *buffer, size_t length);
ssize_t PinnedSwitches_WritePinned(const char KM_USER *buffer, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_PINNED_SWITCHES_H */
