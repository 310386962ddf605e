/*
 * Following every thread group and every exec: the enable walk that seeds the contexts for
 * the processes running when the module is bound, the disable walk that drops them, and what
 * the fork, exec and exit probes and the exec check do to the tables (tgid_context.h,
 * exec_context.h). A process forked by an untracked parent stays untracked. Until the enable
 * walk ran, nothing is tracked, so the probes that reach the module before it find nothing.
 * A group is tracked until it dies (the exit probe of the thread that sees no live thread of
 * it left), whatever threads it started or ended meanwhile, the kernel's own workers among
 * them.
 *
 * Every exec context that ends is reported with an ExitMessage carrying the thread-group id
 * of the task whose probe or exec check ended it.
 */
#ifndef TAVRIN_KM_SERVICEABLE_CONTEXT_TRACKING_H
#define TAVRIN_KM_SERVICEABLE_CONTEXT_TRACKING_H

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ExecContext;
struct TgidContext;

/* A task as the tracking sees it; the kernel layer fills it from the task. */
struct TrackedTask {
	const void *
		Identity; /* the task itself; marks the pending context it creates */
	uint32_t Pid; /* thread id, initial pid namespace */
	uint32_t Tgid;
	uint32_t ParentTgid; /* the real parent's; 0 for none */
	uint32_t SessionId; /* initial pid namespace */
	bool HasUserMemory;
	/* At exit: the kernel counts no live thread of the group any more. */
	bool GroupEnded;
};

/*
 * The enable walk, with every other CPU stopped: Begin (-EINVAL when already enabled), then
 * SeedThread for every thread of every process that is not dead (0, -ENOMEM, -ENOSPC when no
 * exec id is free, -EINVAL when an exec id is found in use twice). A failed walk leaves what
 * it made; the disable walk removes it.
 */
int ContextTracking_EnableBegin(void);
int ContextTracking_SeedThread(const struct TrackedTask *task);

/*
 * The disable walk, with every other CPU stopped: DisableThread for every thread, then
 * DisableEnd, which logs the tables' statistics and frees whatever remains. No ExitMessage.
 */
void ContextTracking_DisableThread(const struct TrackedTask *task);
void ContextTracking_DisableEnd(void);

/* Probes; each may run with preemption off and never sleeps. */
void ContextTracking_Fork(const struct TrackedTask *parent,
			  const struct TrackedTask *child);
void ContextTracking_Exec(const struct TrackedTask *task);
void ContextTracking_Exit(const struct TrackedTask *task);

/*
 * The exec check's pending exec context for `task` of the group `context`, which the caller
 * holds (TgidContextState_Get): ends a pending context the task left by an exec that never
 * completed, then creates, with a new exec id, the context the exec probe activates, in
 * `*pending`. 0, or (logged, nothing created) -ENOMEM when no memory is left and -EAGAIN when
 * no exec id is free: the exec check then refuses the exec, which could not be reported. May
 * sleep. The context made is the group's: the caller does not free it.
 */
int CreatePendingExecContext(struct TgidContext *context,
			     const struct TrackedTask *task,
			     struct ExecContext **pending);
/*
 * The exec check as far as contexts go: a pending context for a tracked task's group. 0 (also
 * for an untracked task) or the error of CreatePendingExecContext.
 */
int ContextTracking_ExecCheck(const struct TrackedTask *task);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_CONTEXT_TRACKING_H */
