/*
 * The steps by which the pinned module installs its security hooks when it pins itself and
 * removes them when it is unpinned, as one table per hook scheme: initialize, pre-hook, hook,
 * post-hook, then pre-unhook, unhook, post-unhook. A NULL step is skipped. The scheme's hook
 * and unhook steps do their own stopping of the other CPUs. Post-hook runs after a failed
 * hook and post-unhook after a failed unhook, to release what the step before prepared; each
 * must then undo only what was done. A failed removal leaves every hook in place, so the
 * module must not go (pinned_switches.h).
 */
#ifndef TAVRIN_KM_PINNED_SECURITY_HOOK_FRAMEWORK_H
#define TAVRIN_KM_PINNED_SECURITY_HOOK_FRAMEWORK_H

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct security_hook_unhook_ops {
	const char *Name;
	int (*Initialize)(void);
	int (*PreHook)(void);
	int (*Hook)(void);
	int (*PostHook)(void);
	int (*PreUnhook)(void);
	int (*Unhook)(void);
	int (*PostUnhook)(void);
};

/* Installs the hooks: 0 or the first failure (-EINVAL for a failed initialize). */
int security_hook_init(const struct security_hook_unhook_ops *ops);
/* Removes them: 0, or the failure of pre-unhook or unhook, which leaves them in place. */
int security_hook_exit(const struct security_hook_unhook_ops *ops);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_PINNED_SECURITY_HOOK_FRAMEWORK_H */
