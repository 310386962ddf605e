/*
 * The two switches of /proc/tavrin_lsm_pinned_<release>: `enable` binds ("1") or unbinds
 * ("0") a serviceable module and reads back the binding state; `pinned` takes ("1") or drops
 * ("0") the module's reference on itself, without which it cannot be removed, and reads back
 * 1 or 0. Both take the switch format of km_proc_switch.h.
 *
 * The security hooks are installed exactly while the module is pinned: unpinning removes
 * them first and is refused, with the module still pinned and hooked, when they cannot be
 * removed; pinning installs them again. So the module can only be removed with no hook of
 * its left in the kernel's lists, where an entry would point into freed memory.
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
	/* The security hooks: 0 or a negative errno (logged); a failed removal keeps them all. */
	int (*InstallHooks)(void);
	int (*RemoveHooks)(void);
};

/*
 * Pins the module at start: 0, -EBUSY when no self reference can be had, or the error of the
 * hooks' installation.
 */
int PinnedSwitches_Init(const struct PinnedSelfOps *ops);
/* Unpins should the module still be pinned (a start that fails after pinning). */
void PinnedSwitches_Exit(void);

int PinnedSwitches_ReadPinned(void);
/* Both return the write length, or a negative error. */
ssize_t PinnedSwitches_WriteEnable(const char KM_USER *buffer, size_t length);
ssize_t PinnedSwitches_WritePinned(const char KM_USER *buffer, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_PINNED_SWITCHES_H */
