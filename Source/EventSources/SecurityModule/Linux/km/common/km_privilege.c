/*
 * Turns the caller's privilege into an errno, logging each refusal rate-limited.
 */
#include "km_privilege.h"
#include "km_log.h"

int KmCheckAdmin(const char *action)
{
	if (KmCallerIsAdmin())
		return 0;
	KmLogWarningRateLimited("%s refused: the caller lacks CAP_SYS_ADMIN",
				action);
	return -EPERM;
}
