/*
 * Kernel side of the environment's task ids.
 */
#include <linux/pid.h>
#include <linux/sched.h>

#include "../km_task.h"

int32_t KmTask_CurrentPid(void)
{
	return task_pid_nr(current);
}

int32_t KmTask_CurrentTgid(void)
{
	return task_tgid_nr(current);
}
