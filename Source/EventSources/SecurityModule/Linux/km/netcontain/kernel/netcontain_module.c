/*
 * tavrin_nf_netcontain: isolates the host on the agent's command. The agent writes the
 * containment rules into /proc/tavrin_nf_netcontain/rules and switches containment through
 * /proc/tavrin_nf_netcontain/networkcontained; while contained, netfilter hooks drop every
 * packet that a blocking rule matches, and every packet the host would forward. The module
 * imports nothing from the other modules.
 */
#include <linux/kernel.h>
#include <linux/module.h>

#include "km_alloc.h"
#include "km_log.h"
#include "km_subsystem.h"
#include "../rule_engine.h"
#include "netcontain_hooks.h"
#include "netcontain_proc.h"

static int DebugHeapStart(void)
{
	DebugHeapInit();
	return 0;
}

/* Started in this order, stopped in reverse. */
static const struct KmSubsystem s_Subsystems[] = {
	{ "debug heap", DebugHeapStart, DebugHeapPrintStats },
	{ "rule engine", RuleEngine_Initialize, RuleEngine_Terminate },
	{ "netfilter hooks", NULL, NetContainHooks_Exit },
	{ "proc files", NetworkContainProcStatusInit,
	  NetworkContainProcStatusExit },
};

static int __init NetContainInit(void)
{
	int err;

	KmLogInfo("inserting...");
	err = KmSubsystems_Init(s_Subsystems, ARRAY_SIZE(s_Subsystems));
	if (err) {
		KmLogError("insert failed with %d", err);
		return err;
	}
	KmLogInfo("inserted");
	return 0;
}

static void __exit NetContainExit(void)
{
	KmLogInfo("removing...");
	KmSubsystems_Exit(s_Subsystems, ARRAY_SIZE(s_Subsystems));
	KmLogInfo("removed");
}

module_init(NetContainInit);
module_exit(NetContainExit);

MODULE_LICENSE("Proprietary");
MODULE_DESCRIPTION("Veldmark Network Containment Security Module");
