/*
 * The security hooks of the pinned module, installed while it is pinned (pinned_switches.h),
 * each forwarding to the bound serviceable module (pinned_binding.h) and otherwise doing
 * nothing.
 */
#ifndef TAVRIN_KM_PINNED_KERNEL_SECURITY_HOOKS_H
#define TAVRIN_KM_PINNED_KERNEL_SECURITY_HOOKS_H

#include "../security_hook_framework.h"

/* The hook scheme of this kernel. */
extern const struct security_hook_unhook_ops security_hook_unhook_ops;

#endif /* TAVRIN_KM_PINNED_KERNEL_SECURITY_HOOKS_H */
