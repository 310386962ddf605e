/*
 * Module start and stop from a table of parts: each entry's init runs in table order; when
 * one fails, the exits of the entries before it run in reverse order and the failure is
 * returned, so a module never stays half initialised. Stop runs every exit in reverse.
 *
 * Log lines (with the module's prefix): "initializing", "initialized <name>", "initialization
 * complete", "failed to initialize <name>", "rolled back <name>", "exiting", "exited <name>",
 * "exit complete".
 */
#ifndef TAVRIN_KM_COMMON_KM_SUBSYSTEM_H
#define TAVRIN_KM_COMMON_KM_SUBSYSTEM_H

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KmSubsystem {
	const char *Name;
	int (*Init)(void); /* 0 or a negative errno */
	void (*Exit)(void);
};

/* 0, or the negative value of the init that failed (after the roll-back). */
int KmSubsystems_Init(const struct KmSubsystem *table, size_t count);
void KmSubsystems_Exit(const struct KmSubsystem *table, size_t count);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_COMMON_KM_SUBSYSTEM_H */
