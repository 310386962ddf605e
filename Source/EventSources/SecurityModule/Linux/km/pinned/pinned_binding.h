/*
 * Binding of a serviceable module (the `enable` switch): its entry points found by name, its
 * build number checked, references taken on it and on the containment module, the probes
 * registered and its contexts seeded; and the reverse. All of it runs behind the rundown
 * lock, so a forwarded hook or probe either reaches a fully bound module or skips it, and
 * never calls into a module that is going away.
 *
 * State (`ServiceableSymbolsState`, read back by `enable`): 0 not bound, 1 binding,
 * 2 unbinding, 3 bound. Only one writer at a time can leave 0 or 3.
 *
 * The kernel services the binding needs come through struct PinnedBindOps, so the state
 * machine runs under the unit tests with failures injected at every step.
 */
#ifndef TAVRIN_KM_PINNED_BINDING_H
#define TAVRIN_KM_PINNED_BINDING_H

#include "km_types.h"
#include "pinned_entry_points.h"

#ifdef __cplusplus
extern "C" {
#endif

struct PinnedBindOps {
	/* Takes a reference on the module that defines `symbol`; false when none does. */
	bool (*GetModuleOf)(const char *symbol);
	/* Drops the reference GetModuleOf took. */
	void (*PutModuleOf)(const char *symbol);
	/* Address of a kernel or module symbol, or NULL. */
	void *(*LookupSymbol)(const char *name);
	/* static_tracepoints_register_all / _unregister_all: 0 or the first error. */
	int (*RegisterProbes)(void);
	int (*UnregisterProbes)(void);
};

/* The serviceable module's own entry points that the binding itself calls. */
typedef int (*PinnedBuildNumberFunction)(void);
typedef int (*PinnedWalkFunction)(void);

/* Module start: nothing bound, rundown open. 0 or the rundown's error. */
int PinnedBinding_Init(const struct PinnedBindOps *ops);
/* Module stop: unbinds a bound module, then frees the rundown. */
void PinnedBinding_Exit(void);

int serviceable_symbols_presence(void);
/* 0, -EBUSY (not unbound), -EUNATCH (module, names or build number), or a step's error. */
int load_serviceable_symbols(void);
/* 0, or -EBUSY when not bound. */
int unload_serviceable_symbols(void);

/*
 * Forwarding: the bound entry point `which` with the rundown entered, or NULL (nothing
 * bound, or a bind or unbind running). After a non-NULL result the caller calls it and then
 * PinnedBinding_Leave. Never blocks; may run in atomic context.
 */
void *PinnedBinding_Enter(enum PinnedEntryPoint which);
void PinnedBinding_Leave(void);

/*
 * Forwarding of a hook that sleeps for long (the exec check hashes whole images): the bound
 * entry point `which`, with the bound module held in *hold instead of the rundown entered,
 * or NULL when nothing is bound. A bind or unbind that has the rundown closed is waited for,
 * never skipped, so no exec passes unchecked while one runs; and since the call itself runs
 * outside the rundown, a bind or unbind never waits for it: the module stays in memory until
 * the call lets go, though it may be unbound meanwhile. After a non-NULL result the caller
 * calls it and then PinnedBinding_Release(*hold). Process context.
 */
void *PinnedBinding_Hold(enum PinnedEntryPoint which, void **hold);
void PinnedBinding_Release(void *hold);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_PINNED_BINDING_H */
