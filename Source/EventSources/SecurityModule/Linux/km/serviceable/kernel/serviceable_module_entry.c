/*
 * tavrin_lsm_serviceable: the replaceable half of the kernel sensor. It installs no hook of
 * its own: the pinned module of the same release binds its entry points by name and
 * forwards the security hooks and tracepoints to them, so this module can be unloaded and
 * replaced while the hooks stay. It reaches the kernel services that are GPL-only or differ
 * between kernels through the pinned module's kernel abstraction layer.
 *
 * Subsystems start in table order; a failing start rolls back those before it in reverse.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>

#include "km_alloc.h"
#include "km_log.h"
#include "km_subsystem.h"
#include "kernel/km_serviceable_entry_points.h"
#include "../context_tracking.h"
#include "../exec_context.h"
#include "../qv_port.h"
#include "../serviceable_env.h"
#include "../socket_counters.h"
#include "../tgid_context.h"
#include "serviceable_kernel.h"
#include "exec_kernel.h"

/* Declared for those who load the module with it; nothing reads it. */
static unsigned int which_derived_class;
module_param(which_derived_class, uint, 0644);

static int DebugHeapStart(void)
{
	DebugHeapInit();
	return 0;
}

static int ContextStateStart(void)
{
	int32_t status = TgidContextState_Initialize();

	if (status)
		return status;
	status = ExecContextState_Initialize();
	if (status)
		TgidContextState_Shutdown();
	return status;
}

static void ContextStateStop(void)
{
	TgidContextState_Shutdown();
	ExecContextState_Shutdown();
}

static int QvPortStart(void)
{
	return QvPortOpen(&g_UsermodePort, 1);
}

static void QvPortStop(void)
{
	QvPortClose(g_UsermodePort);
	g_UsermodePort = 0;
}

/* Started in this order, stopped in reverse. */
static const struct KmSubsystem s_Subsystems[] = {
	{ "debug heap", DebugHeapStart, DebugHeapPrintStats },
	{ "per-cpu counters", PerCpuCounters_Init, PerCpuCounters_Exit },
	{ "context state", ContextStateStart, ContextStateStop },
	{ "qv port", QvPortStart, QvPortStop },
	{ "file watch", FileWatch_Init, FileWatch_Exit },
	{ "proc files", ProcStatusInit, ProcStatusExit },
	{ "image hash cache", ImageHashCacheStart, ImageHashCacheStop },
	{ "process blocking", ProcessBlockingStart, ProcessBlockingStop },
};

int veldmark_serviceable_module_build_number(void)
{
	return TAVRIN_BUILD_NUMBER;
}
/* GPL-only: the pinned module takes its reference on this module through it (symbol_get). */
EXPORT_SYMBOL_GPL(veldmark_serviceable_module_build_number);

static int __init ServiceableInit(void)
{
	DebugHeapInit();
	Serviceable_SetKernelOps(&ServiceableKernelOps);
	QvPort_SetOps(&QvPortGenlOps);
	if (KmSubsystems_Init(s_Subsystems, ARRAY_SIZE(s_Subsystems)) < 0)
		return -EINVAL;
	return 0;
}

/* Reached only unbound: the pinned module holds a reference while this one is bound. */
static void __exit ServiceableExit(void)
{
	KmLogInfo("removing...");
	TgidContextState_ShowAll(NULL);
	ExecContextState_ShowAll(NULL);
	KmSubsystems_Exit(s_Subsystems, ARRAY_SIZE(s_Subsystems));
}

module_init(ServiceableInit);
module_exit(ServiceableExit);

MODULE_LICENSE("Proprietary");
MODULE_DESCRIPTION("Veldmark Serviceable Security Module");
MODULE_VERSION("0.0.0");
