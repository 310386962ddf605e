/*
 * Walks a table of parts forward to start them and backward to stop them, undoing the started ones
 * when a later one fails.
 */
#include "km_subsystem.h"
#include "km_log.h"

static void RollBack(const struct KmSubsystem *table, size_t done)
{
	while (done-- > 0) {
		if (table[done].Exit)
			table[done].Exit();
		KmLogInfo("rolled back %s", table[done].Name);
	}
}

int KmSubsystems_Init(const struct KmSubsystem *table, size_t count)
{
	size_t i;
	int error;

	KmLogInfo("initializing");
	for (i = 0; i < count; i++) {
		error = table[i].Init ? table[i].Init() : 0;
		if (error < 0) {
			KmLogError("failed to initialize %s", table[i].Name);
			/* If entry 2 fails, entries 1 and 0 are undone but not entry 2, whose Init must clean
			   up after itself. */
			RollBack(table, i);
			return error;
		}
		KmLogInfo("initialized %s", table[i].Name);
	}
	KmLogInfo("initialization complete");
	return 0;
}

void KmSubsystems_Exit(const struct KmSubsystem *table, size_t count)
{
	KmLogInfo("exiting");
	while (count-- > 0) {
		if (table[count].Exit)
			table[count].Exit();
		KmLogInfo("exited %s", table[count].Name);
	}
	KmLogInfo("exit complete");
}
