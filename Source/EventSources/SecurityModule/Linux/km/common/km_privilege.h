/*
 * Who may change or see the sensor's state through a module's /proc files (and netlink
 * commands): a task holding CAP_SYS_ADMIN in the initial user namespace. A file's mode alone
 * does not say that: root inside a container keeps CAP_DAC_OVERRIDE, which passes any mode.
 * Every handler of such a file calls KmCheckAdmin before it reads or changes anything.
 *
 * Kernel: capable(CAP_SYS_ADMIN), which tests the initial user namespace and is open to
 * modules of any licence. User space: whatever the test chose (KmEnvUser_SetCallerIsAdmin in
 * user/km_env_user.h; admin by default).
 */
#ifndef TAVRIN_KM_COMMON_KM_PRIVILEGE_H
#define TAVRIN_KM_COMMON_KM_PRIVILEGE_H

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the calling task holds CAP_SYS_ADMIN in the initial user namespace. */
bool KmCallerIsAdmin(void);

/*
 * 0 when the calling task is an administrator (KmCallerIsAdmin); otherwise -EPERM and a
 * rate-limited warning "<action> refused: the caller lacks CAP_SYS_ADMIN", so a refused
 * caller cannot flood the log.
 */
int KmCheckAdmin(const char *action);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_COMMON_KM_PRIVILEGE_H */
