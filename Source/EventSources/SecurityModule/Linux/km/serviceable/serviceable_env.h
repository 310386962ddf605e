/*
 * What the serviceable module's cores need beyond the common environment (km_env.h): its
 * status values and the few kernel services they reach through the pinned module's kernel
 * abstraction layer. The module installs the kernel's services before it starts anything;
 * the unit tests install fakes.
 */
#ifndef TAVRIN_KM_SERVICEABLE_ENV_H
#define TAVRIN_KM_SERVICEABLE_ENV_H

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status values of the subsystems' starts and the port (negative: failure). */
#define SV_STATUS_SUCCESS 0
#define SV_STATUS_UNSUCCESSFUL ((int32_t)0xC0000001u)
#define SV_STATUS_INVALID_PARAMETER ((int32_t)0xC000000Du)
#define SV_STATUS_NO_SUCH_FILE ((int32_t)0xC000000Fu)
#define SV_STATUS_INSUFFICIENT_RESOURCES ((int32_t)0xC000009Au)

struct ServiceableKernelOps {
	/* Wall-clock nanoseconds since 1970. */
	int64_t (*GetTime)(void);
	/* The address of the kernel's pid_max, or NULL. */
	int *(*LookupPidMax)(void);
	/*
	 * Sends SIGKILL with kernel privilege to the thread group `tgid` (initial pid namespace):
	 * 0, -ESRCH when no such group exists any more, or another negative errno. Called with a
	 * spin lock held: must not sleep.
	 */
	int (*KillThreadGroup)(uint32_t tgid);
};

void Serviceable_SetKernelOps(const struct ServiceableKernelOps *ops);
const struct ServiceableKernelOps *Serviceable_KernelOps(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_ENV_H */
