/*
 * Binding and unbinding of the serviceable module.
 *
 * Order of a bind, chosen so that the module misses no fork or exit: the entry points are
 * published and the rundown reopened before the probes are registered, and the probes are
 * registered before the module seeds its contexts (its enable walk, which stops every other
 * CPU). A fork or exit before the walk is seen by the walk or finds nothing to update; one
 * after it reaches the probes. Until the walk the module knows no process and so reports
 * and refuses nothing.
 */
#include "km_alloc.h"
#include "km_atomic.h"
#include "km_log.h"
#include "km_mutex.h"
#include "km_proc_switch.h"
#include "km_refcount.h"
#include "km_task.h"
#include "pinned_binding.h"
#include "rundown.h"

const char *const PinnedEntryPoint_Names[PINNED_ENTRY_POINT_COUNT] = {
	[PINNED_BPRM_CHECK_SECURITY] = "qvhook_security_bprm_check_security",
	[PINNED_PROBE_SCHED_PROCESS_EXEC] = "veldmark_probe_sched_process_exec",
	[PINNED_INODE_LINK] = "qvhook_security_inode_link",
	[PINNED_INODE_UNLINK] = "qvhook_security_inode_unlink",
	[PINNED_INODE_RENAME] = "qvhook_security_inode_rename",
	[PINNED_INODE_SETATTR] = "qvhook_security_inode_setattr",
	[PINNED_FILE_PERMISSION] = "qvhook_security_file_permission",
	[PINNED_FILE_OPEN] = "qvhook_security_file_open",
	[PINNED_SB_FREE_SECURITY] = "qvhook_security_sb_free_security",
	[PINNED_PROBE_SCHED_PROCESS_FORK] = "veldmark_probe_sched_process_fork",
	[PINNED_PROBE_SCHED_PROCESS_EXIT] = "veldmark_probe_sched_process_exit",
	[PINNED_PROBE_SYS_EXIT] = "veldmark_probe_sys_exit",
	[PINNED_STOP_MACHINE_FOR_ENABLE] = "veldmark_stop_machine_for_enable",
	[PINNED_STOP_MACHINE_FOR_DISABLE] = "veldmark_stop_machine_for_disable",
	[PINNED_BUILD_NUMBER] = PINNED_BUILD_NUMBER_SYMBOL,
};

static KM_DEFINE_MUTEX(s_serviceable_symbol_lock);
static int ServiceableSymbolsState = KM_SWITCH_OFF;

/*
 * The bound entry points: written only by the one writer that moved the state away from 0 or
 * 3, read by forwarders inside the rundown.
 */
static void *s_EntryPoints[PINNED_ENTRY_POINT_COUNT];
/* Whether the containment module is held; changed only by that same writer. */
static bool s_NetworkContainHeld;

/*
 * A bind's reference on the serviceable module, counted: the binding's own count and one per
 * call that holds the module (PinnedBinding_Hold). The last to let go drops the module
 * reference, so an exec check that outlasts the unbind keeps the module's code in memory.
 * Published with the entry points.
 */
struct ModuleHold {
	KmRefCount References;
};
#define MODULE_HOLD_TAG KM_POOL_TAG('P', 'h', 'l', 'd')
static struct ModuleHold *s_ModuleHold;
static const struct PinnedBindOps *s_Ops;

int PinnedBinding_Init(const struct PinnedBindOps *ops)
{
	s_Ops = ops;
	return init_rundown();
}

void PinnedBinding_Exit(void)
{
	if (serviceable_symbols_presence() == KM_SWITCH_ON)
		unload_serviceable_symbols();
	exit_rundown();
}

int serviceable_symbols_presence(void)
{
	return KmProcSwitch_State(&s_serviceable_symbol_lock,
				  &ServiceableSymbolsState);
}

/* Moves the state from `from` to `to`; false when it is not `from`. */
static bool StateMove(int from, int to)
{
	return KmProcSwitch_Move(&s_serviceable_symbol_lock,
				 &ServiceableSymbolsState, from, to);
}

static void StateSet(int state)
{
	KmProcSwitch_Set(&s_serviceable_symbol_lock, &ServiceableSymbolsState,
			 state);
}

/* Every name is tried, so the log names each missing one. */
static int LookupEntryPoints(void *found[PINNED_ENTRY_POINT_COUNT], int pid)
{
	int err = 0;
	size_t i;

	for (i = 0; i < PINNED_ENTRY_POINT_COUNT; i++) {
		found[i] = s_Ops->LookupSymbol(PinnedEntryPoint_Names[i]);
		if (!found[i]) {
			KmLogErrorRaw("[%d]: Failed to find symbol '%s'", pid,
				      PinnedEntryPoint_Names[i]);
			err = -EUNATCH;
		}
	}
	return err;
}

static int CheckBuildNumber(void *buildNumberFunction)
{
	int buildNumber = ((PinnedBuildNumberFunction)buildNumberFunction)();

	if (buildNumber != TAVRIN_BUILD_NUMBER) {
		KmLogError("bad serviceable module build number: %d",
			   buildNumber);
		return -EUNATCH;
	}
	return 0;
}

static void
PublishEntryPoints(void *const entryPoints[PINNED_ENTRY_POINT_COUNT])
{
	size_t i;

	for (i = 0; i < PINNED_ENTRY_POINT_COUNT; i++)
		KM_WRITE_ONCE(s_EntryPoints[i],
			      entryPoints ? entryPoints[i] : NULL);
}

/* Takes the module reference a bind holds; false when the module is not loaded. */
static bool GetModuleHold(void)
{
	struct ModuleHold *hold;

	if (!s_Ops->GetModuleOf(PINNED_BUILD_NUMBER_SYMBOL))
		return false;
	hold = AllocatePool(KM_POOL_NONPAGED, sizeof(*hold), MODULE_HOLD_TAG);
	if (!hold) {
		s_Ops->PutModuleOf(PINNED_BUILD_NUMBER_SYMBOL);
		return false;
	}
	KmRefCount_Set(&hold->References, 1);
	s_ModuleHold = hold;
	return true;
}

static void PutModuleHold(struct ModuleHold *hold)
{
	if (!KmRefCount_DecAndTest(&hold->References))
		return;
	s_Ops->PutModuleOf(PINNED_BUILD_NUMBER_SYMBOL);
	FreePool(hold, MODULE_HOLD_TAG);
}

/* The binding lets go of the module; calls still holding it keep it. */
static void DropModuleHold(void)
{
	PutModuleHold(s_ModuleHold);
	s_ModuleHold = NULL;
}

static int CallWalk(enum PinnedEntryPoint which)
{
	return ((PinnedWalkFunction)s_EntryPoints[which])();
}

static int get_networkcontain_module(int pid)
{
	if (!s_Ops->GetModuleOf(PINNED_NETWORKCONTAIN_SYMBOL)) {
		KmLogErrorRaw(
			"[%d]: Failed to take reference on networkcontain module",
			pid);
		return -EUNATCH;
	}
	s_NetworkContainHeld = true;
	return 0;
}

static int put_networkcontain_module(void)
{
	if (!s_NetworkContainHeld)
		return -EINVAL;
	s_Ops->PutModuleOf(PINNED_NETWORKCONTAIN_SYMBOL);
	s_NetworkContainHeld = false;
	return 0;
}

int load_serviceable_symbols(void)
{
	void *found[PINNED_ENTRY_POINT_COUNT];
	int pid = KmTask_CurrentPid();
	int err;

	KmLogInfoRaw("[%d]: load_serviceable_symbols...", pid);
	if (!StateMove(KM_SWITCH_OFF, KM_SWITCH_SWITCHING_ON)) {
		KmLogErrorRaw("[%d]: load_serviceable_symbols: EBUSY", pid);
		return -EBUSY;
	}
	if (!GetModuleHold()) {
		KmLogErrorRaw(
			"[%d]: Failed to take reference on serviceable module",
			pid);
		err = -EUNATCH;
		goto state_off;
	}

	wait_for_rundown();
	err = LookupEntryPoints(found, pid);
	if (!err)
		err = CheckBuildNumber(found[PINNED_BUILD_NUMBER]);
	if (err)
		goto reopen;
	PublishEntryPoints(found);
	reinit_rundown();

	err = s_Ops->RegisterProbes();
	if (err) {
		KmLogError("static_tracepoints_register_all failed with %d",
			   err);
		goto unpublish;
	}
	err = CallWalk(PINNED_STOP_MACHINE_FOR_ENABLE);
	if (err) {
		KmLogError("veldmark_stop_machine_for_enable failed with %d",
			   err);
		goto undo_walk;
	}

	/* Optional: binding goes on without the containment module. */
	get_networkcontain_module(pid);
	KmLogInfoRaw("[%d]: load_serviceable_symbols succeeded", pid);
	StateSet(KM_SWITCH_ON);
	return 0;

undo_walk:
	/* Probes first, so none runs into the module while its walk undoes. */
	wait_for_rundown();
	s_Ops->UnregisterProbes();
	CallWalk(PINNED_STOP_MACHINE_FOR_DISABLE);
	goto clear;
unpublish:
	wait_for_rundown();
	s_Ops->UnregisterProbes();
clear:
	PublishEntryPoints(NULL);
reopen:
	reinit_rundown();
	DropModuleHold();
state_off:
	StateSet(KM_SWITCH_OFF);
	return err;
}

int unload_serviceable_symbols(void)
{
	if (!StateMove(KM_SWITCH_ON, KM_SWITCH_SWITCHING_OFF))
		return -EBUSY;
	wait_for_rundown();
	/*
	 * A probe that fails to unregister stays registered, but finds the
	 * entry points cleared below and calls nothing.
	 */
	s_Ops->UnregisterProbes();
	CallWalk(PINNED_STOP_MACHINE_FOR_DISABLE);
	put_networkcontain_module();
	/*
	 * `enable` reads 0 before any exec goes unchecked: before the entry
	 * points are cleared and the exec checks waiting for the rundown go on.
	 * A bind that starts now waits for the rundown.
	 */
	StateSet(KM_SWITCH_OFF);
	PublishEntryPoints(NULL);
	DropModuleHold();
	reinit_rundown();
	return 0;
}

void *PinnedBinding_Enter(enum PinnedEntryPoint which)
{
	void *entryPoint;

	/* Nothing bound: skip the rundown altogether. */
	if (!KM_READ_ONCE(s_EntryPoints[which]))
		return NULL;
	if (!acquire_rundown())
		return NULL;
	entryPoint = KM_READ_ONCE(s_EntryPoints[which]);
	if (!entryPoint)
		release_rundown();
	return entryPoint;
}

void PinnedBinding_Leave(void)
{
	release_rundown();
}

void *PinnedBinding_Hold(enum PinnedEntryPoint which, void **hold)
{
	void *entryPoint;

	if (!KM_READ_ONCE(s_EntryPoints[which]))
		return NULL;
	enter_rundown();
	entryPoint = KM_READ_ONCE(s_EntryPoints[which]);
	if (entryPoint) {
		KmRefCount_Inc(&s_ModuleHold->References);
		*hold = s_ModuleHold;
	}
	release_rundown();
	return entryPoint;
}

void PinnedBinding_Release(void *hold)
{
	PutModuleHold(hold);
}
