/*
 * The context tracking's kernel side: each probe describes its task to
 * the tracking core; the enable and disable walks visit every thread with the other CPUs
 * stopped; the lineage kill signals through the kernel's pid lookup. Also the kernel
 * services the cores reach through the kernel abstraction layer.
 */
#include <linux/binfmts.h>
#include <linux/export.h>
#include <linux/pid.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>

#include "kernel/km_qvkal.h"
#include "kernel/km_serviceable_entry_points.h"
#include "../context_tracking.h"
#include "serviceable_kernel.h"

static int64_t GetTime(void)
{
	return QVKAL(qvkal_get_time)();
}

static int *LookupPidMax(void)
{
	return QVKAL(qvkal_lookup_pid_max)();
}

/* Under a spin lock: the pid found cannot go before get_pid. */
static int KillThreadGroup(uint32_t tgid)
{
	struct pid *pid = get_pid(QVKAL(qvkal_find_pid_ns)(
		(int)tgid, QVKAL(qvkal_get_init_pid_ns)()));
	int error;

	if (!pid)
		return -ESRCH;
	error = kill_pid(pid, SIGKILL, 1);
	QVKAL(qvkal_put_pid)(pid);
	return error;
}

const struct ServiceableKernelOps ServiceableKernelOps = {
	.GetTime = GetTime,
	.LookupPidMax = LookupPidMax,
	.KillThreadGroup = KillThreadGroup,
};

void DescribeTask(struct task_struct *task, struct TrackedTask *out)
{
	out->Identity = task;
	out->Pid = (uint32_t)task->pid;
	out->Tgid = (uint32_t)task->tgid;
	out->ParentTgid = 0;
	out->SessionId = (uint32_t)__task_pid_nr_ns(
		task, PIDTYPE_SID, QVKAL(qvkal_get_init_pid_ns)());
	out->HasUserMemory = task->mm != NULL;
	out->GroupEnded = false;
}

void veldmark_probe_sched_process_fork(struct task_struct *parent,
				       struct task_struct *child)
{
	struct TrackedTask parentTask, childTask;

	DescribeTask(parent, &parentTask);
	DescribeTask(child, &childTask);
	ContextTracking_Fork(&parentTask, &childTask);
}
EXPORT_SYMBOL(veldmark_probe_sched_process_fork);

void veldmark_probe_sched_process_exec(struct task_struct *task, pid_t old_pid,
				       struct linux_binprm *bprm)
{
	struct TrackedTask tracked;

	DescribeTask(task, &tracked);
	ContextTracking_Exec(&tracked);
}
EXPORT_SYMBOL(veldmark_probe_sched_process_exec);

void veldmark_probe_sched_process_exit(struct task_struct *task)
{
	struct TrackedTask tracked;

	DescribeTask(task, &tracked);
	/* The exiting thread has already left the group's count of live threads. */
	tracked.GroupEnded = atomic_read(&task->signal->live) == 0;
	ContextTracking_Exit(&tracked);
}
EXPORT_SYMBOL(veldmark_probe_sched_process_exit);

/* Runs with every other CPU stopped: the task lists stand still. */
static int EnableWalk(void *unused)
{
	struct task_struct *process, *thread;
	struct TrackedTask tracked;
	int error = ContextTracking_EnableBegin();

	if (error)
		return error;
	for_each_process_thread(process, thread) {
		/*
		 * Past its exit probe already, or of a group that died (whose last
		 * thread may have passed its exit probe too).
		 */
		if (thread->exit_state || !atomic_read(&thread->signal->live))
			continue;
		DescribeTask(thread, &tracked);
		tracked.ParentTgid = (uint32_t)thread->real_parent->tgid;
		error = ContextTracking_SeedThread(&tracked);
		if (error)
			return error;
	}
	return 0;
}

static int DisableWalk(void *unused)
{
	struct task_struct *process, *thread;
	struct TrackedTask tracked;

	for_each_process_thread(process, thread) {
		DescribeTask(thread, &tracked);
		ContextTracking_DisableThread(&tracked);
	}
	ContextTracking_DisableEnd();
	return 0;
}

int veldmark_stop_machine_for_enable(void)
{
	return QVKAL(qvkal_stop_machine)(EnableWalk, NULL);
}
EXPORT_SYMBOL(veldmark_stop_machine_for_enable);

int veldmark_stop_machine_for_disable(void)
{
	return QVKAL(qvkal_stop_machine)(DisableWalk, NULL);
}
EXPORT_SYMBOL(veldmark_stop_machine_for_disable);
