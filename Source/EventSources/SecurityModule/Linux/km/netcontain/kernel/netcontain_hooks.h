/*
 * The netfilter hooks of containment (IPv4 and IPv6; LOCAL_IN and LOCAL_OUT ask the rule
 * engine, FORWARD drops everything; first priority, initial network namespace), registered
 * and unregistered together.
 */
#ifndef TAVRIN_KM_NETCONTAIN_HOOKS_H
#define TAVRIN_KM_NETCONTAIN_HOOKS_H

/* 0 or the registration error; the hooks are then in place (or none is). */
int qvhook_netfilter_enable(void);
/*
 * Removes the hooks when in place, waits for those still running, and drops the active
 * rules. Returns 0.
 */
int qvhook_netfilter_disable(void);

/* Module unload: removes the hooks should they still be in place. */
void NetContainHooks_Exit(void);

#endif /* TAVRIN_KM_NETCONTAIN_HOOKS_H */
