/*
 * The allocation statistics text, shared by every module's unload log and the /proc files
 * that show it.
 */
#include "km_alloc.h"
#include "km_text.h"

void DebugHeapShowStats(struct KmText *output)
{
	struct DebugHeapStats stats;

	DebugHeapGetStats(&stats);
	KmReport(output, "DebugHeapPrintStats");
	KmReport(output, "    Allocs: %d", stats.Allocs);
	KmReport(output, "    Frees:  %d", stats.Frees);
	KmReport(output, "    Diff:   %d", stats.Allocs - stats.Frees);
	KmReport(output, "    Failures:   %d", stats.Failures);
	if (output)
		KmText_Printf(output, "\n");
}

void DebugHeapPrintStats(void)
{
	DebugHeapShowStats(NULL);
}
