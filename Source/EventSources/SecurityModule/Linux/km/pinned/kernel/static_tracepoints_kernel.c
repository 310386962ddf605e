/*
 * Trampolines: each tracepoint's probe calls the bound module's probe with the tracepoint's
 * arguments, without the leading data pointer. Tracepoint probes run with preemption
 * disabled; the rundown is only tried, never waited for. A probe left registered after a
 * failed unregistration finds the entry point cleared and calls nothing.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/tracepoint.h>

#include "kernel/km_serviceable_entry_points.h"
#include "../pinned_binding.h"
#include "static_tracepoints_kernel.h"

static void TrampolineSchedProcessExit(void *data, struct task_struct *task)
{
	typeof(&veldmark_probe_sched_process_exit) probe =
		PinnedBinding_Enter(PINNED_PROBE_SCHED_PROCESS_EXIT);

	if (probe) {
		probe(task);
		PinnedBinding_Leave();
	}
}

static void TrampolineSchedProcessFork(void *data, struct task_struct *parent,
				       struct task_struct *child)
{
	typeof(&veldmark_probe_sched_process_fork) probe =
		PinnedBinding_Enter(PINNED_PROBE_SCHED_PROCESS_FORK);

	if (probe) {
		probe(parent, child);
		PinnedBinding_Leave();
	}
}

static void TrampolineSchedProcessExec(void *data, struct task_struct *task,
				       pid_t old_pid, struct linux_binprm *bprm)
{
	typeof(&veldmark_probe_sched_process_exec) probe =
		PinnedBinding_Enter(PINNED_PROBE_SCHED_PROCESS_EXEC);

	if (probe) {
		probe(task, old_pid, bprm);
		PinnedBinding_Leave();
	}
}

static void TrampolineSysExit(void *data, struct pt_regs *regs, long ret)
{
	typeof(&veldmark_probe_sys_exit) probe =
		PinnedBinding_Enter(PINNED_PROBE_SYS_EXIT);

	if (probe) {
		probe(regs, ret);
		PinnedBinding_Leave();
	}
}

static void *const s_Trampolines[STATIC_TRACEPOINT_COUNT] = {
	[STATIC_TRACEPOINT_SCHED_PROCESS_EXIT] = TrampolineSchedProcessExit,
	[STATIC_TRACEPOINT_SCHED_PROCESS_FORK] = TrampolineSchedProcessFork,
	[STATIC_TRACEPOINT_SCHED_PROCESS_EXEC] = TrampolineSchedProcessExec,
	[STATIC_TRACEPOINT_SYS_EXIT] = TrampolineSysExit,
};

/* Found once by name; tracepoints of the kernel proper live as long as it. */
static struct tracepoint *s_Tracepoints[STATIC_TRACEPOINT_COUNT];

struct TracepointSearch {
	const char *Name;
	struct tracepoint *Found;
};

static void MatchTracepoint(struct tracepoint *tracepoint, void *context)
{
	struct TracepointSearch *search = context;

	if (!search->Found && strcmp(tracepoint->name, search->Name) == 0)
		search->Found = tracepoint;
}

static int Find(size_t index, const char *name)
{
	struct TracepointSearch search = { name, NULL };

	for_each_kernel_tracepoint(MatchTracepoint, &search);
	s_Tracepoints[index] = search.Found;
	return search.Found ? 0 : -ENOENT;
}

static int Register(size_t index)
{
	return tracepoint_probe_register(s_Tracepoints[index],
					 s_Trampolines[index], NULL);
}

static int Unregister(size_t index)
{
	return tracepoint_probe_unregister(s_Tracepoints[index],
					   s_Trampolines[index], NULL);
}

static void Synchronize(void)
{
	tracepoint_synchronize_unregister();
}

const struct StaticTracepointOps StaticTracepointKernelOps = {
	.Find = Find,
	.Register = Register,
	.Unregister = Unregister,
	.Synchronize = Synchronize,
};
