/*
 * tavrin_lsm_pinned_<release>: the half of the kernel sensor that stays loaded. It installs
 * the security hooks while it is pinned, exports the kernel abstraction layer, and binds the
 * replaceable serviceable module at run time when the agent writes "1" to
 * /proc/tavrin_lsm_pinned_<release>/enable. It pins itself at load; only after "0" is written
 * to `pinned`, which removes the hooks, can it be removed.
 */
#include <linux/kernel.h>
#include <linux/module.h>

#include "km_log.h"
#include "km_subsystem.h"
#include "../pinned_binding.h"
#include "../static_tracepoints.h"
#include "kallsyms.h"
#include "procfs.h"
#include "static_tracepoints_kernel.h"

static bool GetModuleOf(const char *symbol)
{
	/* Takes a reference on the exporting module, unless it is coming or going. */
	return __symbol_get(symbol) != NULL;
}

static void PutModuleOf(const char *symbol)
{
	__symbol_put(symbol);
}

static const struct PinnedBindOps s_BindOps = {
	.GetModuleOf = GetModuleOf,
	.PutModuleOf = PutModuleOf,
	.LookupSymbol = lookup_kernel_symbol_name,
	.RegisterProbes = static_tracepoints_register_all,
	.UnregisterProbes = static_tracepoints_unregister_all,
};

static int KallsymsStart(void)
{
	int err = kallsyms_init();

	if (err)
		KmLogError("could not find kallsyms: %d", err);
	return err;
}

static int ProcfsStart(void)
{
	int err = procfs_init();

	if (err)
		KmLogError("could not create procfs entries: %d", err);
	return err;
}

static int RundownStart(void)
{
	int err;

	StaticTracepoints_Init(&StaticTracepointKernelOps);
	err = PinnedBinding_Init(&s_BindOps);
	if (err)
		KmLogError("rundown init failed with %d", err);
	return err;
}

/*
 * Started in this order, rolled back in reverse. The kernel abstraction layer needs no
 * start of its own: its hash transforms belong to the serviceable module's calls. The files
 * come after the rundown, which their writes use, and the pin with the security hooks last
 * (procfs.h).
 */
static const struct KmSubsystem s_Subsystems[] = {
	{ "kallsyms", KallsymsStart, NULL },
	{ "kal", NULL, NULL },
	{ "rundown", RundownStart, PinnedBinding_Exit },
	{ "procfs", ProcfsStart, procfs_exit },
};

static int __init PinnedInit(void)
{
	return KmSubsystems_Init(s_Subsystems, ARRAY_SIZE(s_Subsystems));
}

/*
 * Reached only after the module was unpinned, which removed the security hooks. The /proc
 * files go first, so that no write can bind a module while this one goes; then a bound
 * module is unbound.
 */
static void __exit PinnedExit(void)
{
	KmLogWarning("Unsupported rmmod of %s", THIS_MODULE->name);
	KmSubsystems_Exit(s_Subsystems, ARRAY_SIZE(s_Subsystems));
}

module_init(PinnedInit);
module_exit(PinnedExit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Veldmark Pinned Security Module");
