/*
 * Keeps the installer's pointer, not a copy; it is NULL until set.
 */
#include "serviceable_env.h"

static const struct ServiceableKernelOps *s_KernelOps;

void Serviceable_SetKernelOps(const struct ServiceableKernelOps *ops)
{
	s_KernelOps = ops;
}

const struct ServiceableKernelOps *Serviceable_KernelOps(void)
{
	return s_KernelOps;
}
