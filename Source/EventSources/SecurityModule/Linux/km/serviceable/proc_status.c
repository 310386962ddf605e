/*
 * Renders module state as text into the caller's output: the context tables and the heap write
 * their own statistics, while the port's figures are fetched first and printed as one line each.
 */
#include "proc_status.h"
#include "exec_context.h"
#include "km_alloc.h"
#include "qv_port.h"
#include "tgid_context.h"

void ProcStatus_ShowMem(struct KmText *output)
{
	TgidContextState_ShowAll(output);
	ExecContextState_ShowAll(output);
	DebugHeapShowStats(output);
}

void ProcStatus_ShowDrops(struct KmText *output)
{
	uint64_t drops;

	QvPortGetDrops(g_UsermodePort, &drops);
	KmText_Printf(output, "%ld\n", (long)drops);
}

void ProcStatus_ShowPid(struct KmText *output)
{
	uint32_t portId;

	QvPortGetUserDaemonPid(g_UsermodePort, &portId);
	KmText_Printf(output, "%d\n", (int)portId);
}
