/*
 * Failures here are reported as plain (rate-limited where a writer can repeat them) error
 * lines and never as kernel warnings: the bound module reaches these paths from its /proc
 * files, and a warning there would take down a host booted with panic_on_warn.
 */
#include "km_log.h"
#include "km_mutex.h"
#include "km_task.h"
#include "static_tracepoints.h"

static struct StaticTracepointProbe {
	const char *Name;
	bool RegisterWithAll;
	bool Found;
	bool Registered;
} s_Probes[STATIC_TRACEPOINT_COUNT] = {
	[STATIC_TRACEPOINT_SCHED_PROCESS_EXIT] = { .Name = "sched_process_exit",
						   .RegisterWithAll = true },
	[STATIC_TRACEPOINT_SCHED_PROCESS_FORK] = { .Name = "sched_process_fork",
						   .RegisterWithAll = true },
	[STATIC_TRACEPOINT_SCHED_PROCESS_EXEC] = { .Name = "sched_process_exec",
						   .RegisterWithAll = true },
	/* Network telemetry only: follows the bound module's system tags. */
	[STATIC_TRACEPOINT_SYS_EXIT] = { .Name = "sys_exit" },
};

static KM_DEFINE_MUTEX(s_tracepoint_registration_lock);
static bool s_ProbesInitialized;
static const struct StaticTracepointOps *s_Ops;

void StaticTracepoints_Init(const struct StaticTracepointOps *ops)
{
	size_t i;

	s_Ops = ops;
	for (i = 0; i < STATIC_TRACEPOINT_COUNT; i++) {
		s_Probes[i].Found = false;
		s_Probes[i].Registered = false;
	}
	s_ProbesInitialized = false;
}

const char *StaticTracepoints_Name(size_t index)
{
	return s_Probes[index].Name;
}

static int FindProbe(size_t index)
{
	KmMutex_AssertHeld(&s_tracepoint_registration_lock);
	if (s_Probes[index].Found)
		return 0;
	if (s_Ops->Find(index, s_Probes[index].Name)) {
		KmLogErrorRateLimited("Failed to find tracepoint %s",
				      s_Probes[index].Name);
		return -ENOENT;
	}
	s_Probes[index].Found = true;
	return 0;
}

/* Attaches or detaches the probe of one entry; 0 when it already is as asked. */
static int SetProbe(size_t index, bool registered)
{
	const char *operation = registered ? "register" : "unregister";
	int err;

	KmMutex_AssertHeld(&s_tracepoint_registration_lock);
	if (s_Probes[index].Registered == registered)
		return 0;
	if (registered) {
		err = FindProbe(index);
		if (!err)
			err = s_Ops->Register(index);
	} else {
		err = s_Ops->Unregister(index);
	}
	if (err) {
		KmLogErrorRateLimited("failed to %s probe on tracepoint %s: %d",
				      operation, s_Probes[index].Name, err);
		return err;
	}
	s_Probes[index].Registered = registered;
	return 0;
}

static int UnregisterAllLocked(void)
{
	int err = 0;
	size_t i;

	KmMutex_AssertHeld(&s_tracepoint_registration_lock);
	for (i = 0; i < STATIC_TRACEPOINT_COUNT && !err; i++)
		err = SetProbe(i, false);
	s_Ops->Synchronize();
	s_ProbesInitialized = false;
	return err;
}

int static_tracepoints_register_all(void)
{
	int err = 0;
	size_t i;

	KmMutex_Acquire(&s_tracepoint_registration_lock);
	for (i = 0; i < STATIC_TRACEPOINT_COUNT && !err; i++) {
		if (s_Probes[i].RegisterWithAll)
			err = SetProbe(i, true);
	}
	if (err)
		UnregisterAllLocked();
	else
		s_ProbesInitialized = true;
	KmMutex_Release(&s_tracepoint_registration_lock);
	return err;
}

int static_tracepoints_unregister_all(void)
{
	int err;

	KmMutex_Acquire(&s_tracepoint_registration_lock);
	err = UnregisterAllLocked();
	KmMutex_Release(&s_tracepoint_registration_lock);
	return err;
}

/* One entry moved to `registered` while the probes are initialized (a module is bound). */
static int SetOne(size_t index, bool registered, const char *caller)
{
	int err;

	if (index >= STATIC_TRACEPOINT_COUNT)
		return -EINVAL;
	KmMutex_Acquire(&s_tracepoint_registration_lock);
	if (!s_ProbesInitialized) {
		KmLogErrorRawRateLimited(
			"[%d]: %s: %zu, probes not initialized",
			KmTask_CurrentPid(), caller, index);
		err = -EUNATCH;
	} else {
		err = SetProbe(index, registered);
	}
	KmMutex_Release(&s_tracepoint_registration_lock);
	return err;
}

int static_tracepoints_register(size_t index)
{
	return SetOne(index, true, "static_tracepoints_register");
}

int static_tracepoints_unregister(size_t index)
{
	return SetOne(index, false, "static_tracepoints_unregister");
}
