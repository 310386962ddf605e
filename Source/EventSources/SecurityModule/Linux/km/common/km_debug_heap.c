/*
 * The allocation statistics text, shared by every module's unload log and the /proc files
 * that show it.
 */
#include "km_alloc.h"
#include "km_log.h"

void DebugHeapPrintStats(void)
{
	struct DebugHeapStats stats;

	DebugHeapGetStats(&stats);
	KmLogInfo("DebugHeapPrintStats");
	KmLogInfo("    Allocs: %d", stats.Allocs);
	KmLogInfo("    Frees:  %d", stats.Frees);
	KmLogInfo("    Diff:   %d", stats.Allocs - stats.Frees);
	KmLogInfo("    Failures:   %d", stats.Failures);
}
