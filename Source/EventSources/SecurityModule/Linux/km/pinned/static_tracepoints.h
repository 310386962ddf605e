/*
 * The tracepoint probes of the pinned module: sched_process_exit, sched_process_fork and
 * sched_process_exec, registered together while a serviceable module is bound, and sys_exit,
 * which the bound module switches on and off for network telemetry. Each probe forwards to
 * the bound module's probe of the same event (pinned_binding.h).
 *
 * The kernel side (finding a tracepoint by name, registering the probe of an entry, waiting
 * for running probes) comes through struct StaticTracepointOps. Registration changes are
 * serialised by s_tracepoint_registration_lock.
 */
#ifndef TAVRIN_KM_PINNED_STATIC_TRACEPOINTS_H
#define TAVRIN_KM_PINNED_STATIC_TRACEPOINTS_H

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entries of the probe table, in table order. */
enum StaticTracepointIndex {
	STATIC_TRACEPOINT_SCHED_PROCESS_EXIT,
	STATIC_TRACEPOINT_SCHED_PROCESS_FORK,
	STATIC_TRACEPOINT_SCHED_PROCESS_EXEC,
	STATIC_TRACEPOINT_SYS_EXIT,
	STATIC_TRACEPOINT_COUNT
};

struct StaticTracepointOps {
	/* Finds the tracepoint called `name` for entry `index`: 0 or -ENOENT. */
	int (*Find)(size_t index, const char *name);
	/* Attach or detach the probe of entry `index`: 0 or the kernel's error. */
	int (*Register)(size_t index);
	int (*Unregister)(size_t index);
	/* Returns once no probe runs anywhere. */
	void (*Synchronize)(void);
};

/* Module start: nothing found or registered yet. */
void StaticTracepoints_Init(const struct StaticTracepointOps *ops);
const char *StaticTracepoints_Name(size_t index);

/* Registers every entry but sys_exit; on a failure unregisters all. 0 or the error. */
int static_tracepoints_register_all(void);
/* Unregisters the registered entries, waits for running probes. 0 or the first error. */
int static_tracepoints_unregister_all(void);
/* One entry: 0 (also when already in the asked state), an error, or -EUNATCH unbound. */
int static_tracepoints_register(size_t index);
int static_tracepoints_unregister(size_t index);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_PINNED_STATIC_TRACEPOINTS_H */
