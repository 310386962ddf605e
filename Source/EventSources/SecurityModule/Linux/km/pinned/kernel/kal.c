/*
 * The kernel abstraction layer's small exports: stopping the machine, time, task, pid and
 * tty references, pid_max, the telemetry probe and fault-free user copies. Most wrap a
 * GPL-only service for the serviceable module, which is not GPL.
 */
#include <linux/export.h>
#include <linux/limits.h>
#include <linux/sched/task.h>
#include <linux/stop_machine.h>
#include <linux/timekeeping.h>
#include <linux/uaccess.h>

#include "kernel/km_qvkal.h"
#include "../static_tracepoints.h"
#include "kallsyms.h"

int QVKAL(qvkal_stop_machine)(int (*function)(void *data), void *data)
{
	return stop_machine(function, data, NULL);
}
EXPORT_SYMBOL(QVKAL(qvkal_stop_machine));

/* The largest second count whose nanoseconds still fit in a signed 64-bit value. */
#define KAL_TIME_MAX_SECONDS 9223372035LL

s64 QVKAL(qvkal_get_time)(void)
{
	struct timespec64 now;

	ktime_get_real_ts64(&now);
	if (now.tv_sec > KAL_TIME_MAX_SECONDS)
		return S64_MAX;
	return (s64)now.tv_sec * NSEC_PER_SEC + now.tv_nsec;
}
EXPORT_SYMBOL(QVKAL(qvkal_get_time));

void QVKAL(qvkal_put_task_struct)(struct task_struct *task)
{
	put_task_struct(task);
}
EXPORT_SYMBOL(QVKAL(qvkal_put_task_struct));

int *QVKAL(qvkal_lookup_pid_max)(void)
{
	return lookup_kernel_symbol_name("pid_max");
}
EXPORT_SYMBOL(QVKAL(qvkal_lookup_pid_max));

struct pid_namespace *QVKAL(qvkal_get_init_pid_ns)(void)
{
	return &init_pid_ns;
}
EXPORT_SYMBOL(QVKAL(qvkal_get_init_pid_ns));

void QVKAL(qvkal_put_pid)(struct pid *pid)
{
	put_pid(pid);
}
EXPORT_SYMBOL(QVKAL(qvkal_put_pid));

struct pid *QVKAL(qvkal_find_pid_ns)(int number,
				     struct pid_namespace *namespace)
{
	struct pid *pid;

	rcu_read_lock();
	pid = find_pid_ns(number, namespace);
	rcu_read_unlock();
	return pid;
}
EXPORT_SYMBOL(QVKAL(qvkal_find_pid_ns));

struct task_struct *QVKAL(qvkal_get_pid_task)(struct pid *pid,
					      enum pid_type type)
{
	return get_pid_task(pid, type);
}
EXPORT_SYMBOL(QVKAL(qvkal_get_pid_task));

struct tty_struct *QVKAL(qvkal_get_current_tty)(void)
{
	return get_current_tty();
}
EXPORT_SYMBOL(QVKAL(qvkal_get_current_tty));

int QVKAL(qvkal_static_tracepoints_register_telemetry)(void)
{
	return static_tracepoints_register(STATIC_TRACEPOINT_SYS_EXIT);
}
EXPORT_SYMBOL(QVKAL(qvkal_static_tracepoints_register_telemetry));

int QVKAL(qvkal_static_tracepoints_unregister_telemetry)(void)
{
	return static_tracepoints_unregister(STATIC_TRACEPOINT_SYS_EXIT);
}
EXPORT_SYMBOL(QVKAL(qvkal_static_tracepoints_unregister_telemetry));

long QVKAL(qvkal_copy_from_user_nofault)(void *to, const void __user *from,
					 size_t size)
{
	return copy_from_user_nofault(to, from, size);
}
EXPORT_SYMBOL(QVKAL(qvkal_copy_from_user_nofault));
