/*
 * Kernel side of rundown protection: a per-CPU read-write semaphore. Its services are
 * exported to GPL modules only, so this object is linked into the pinned module alone.
 */
#include <linux/percpu-rwsem.h>

#include "km_rundown.h"

int KmRundown_Init(KmRundown *rundown)
{
	return percpu_init_rwsem(&rundown->sem);
}

void KmRundown_Destroy(KmRundown *rundown)
{
	percpu_free_rwsem(&rundown->sem);
}

bool KmRundown_TryEnter(KmRundown *rundown)
{
	return percpu_down_read_trylock(&rundown->sem);
}

void KmRundown_Enter(KmRundown *rundown)
{
	percpu_down_read(&rundown->sem);
}

void KmRundown_Leave(KmRundown *rundown)
{
	percpu_up_read(&rundown->sem);
}

void KmRundown_Close(KmRundown *rundown)
{
	percpu_down_write(&rundown->sem);
}

void KmRundown_Reopen(KmRundown *rundown)
{
	percpu_up_write(&rundown->sem);
}
