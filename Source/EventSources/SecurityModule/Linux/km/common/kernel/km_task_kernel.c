/*
 * Kernel side of the environment's task ids and in-flight counts.
 */
#include <linux/pid.h>
#include <linux/sched.h>
#include <linux/wait_bit.h>

#include "../km_task.h"
#include "../km_wait.h"

int32_t KmTask_CurrentPid(void)
{
	return task_pid_nr(current);
}

int32_t KmTask_CurrentTgid(void)
{
	return task_tgid_nr(current);
}

void KmInFlight_Enter(KmInFlight *inFlight)
{
	atomic_inc(&inFlight->Count);
}

void KmInFlight_Leave(KmInFlight *inFlight)
{
	if (atomic_dec_and_test(&inFlight->Count))
		wake_up_var(&inFlight->Count);
}

int32_t KmInFlight_Count(KmInFlight *inFlight)
{
	return atomic_read(&inFlight->Count);
}

void KmInFlight_WaitIdle(KmInFlight *inFlight)
{
	wait_var_event(&inFlight->Count, atomic_read(&inFlight->Count) == 0);
}
