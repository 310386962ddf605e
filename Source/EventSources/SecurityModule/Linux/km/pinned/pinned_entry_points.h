/*
 * The fifteen entry points of a serviceable module that the pinned module binds by name:
 * eight security hooks, four tracepoint probes, the enable and disable walks and the build
 * number. While a module is bound, each forwarded hook or probe reaches its entry point
 * through pinned_binding.h; while none is, the pointers are null.
 */
#ifndef TAVRIN_KM_PINNED_ENTRY_POINTS_H
#define TAVRIN_KM_PINNED_ENTRY_POINTS_H

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* In the order in which they are looked up. */
enum PinnedEntryPoint {
	PINNED_BPRM_CHECK_SECURITY,
	PINNED_PROBE_SCHED_PROCESS_EXEC,
	PINNED_INODE_LINK,
	PINNED_INODE_UNLINK,
	PINNED_INODE_RENAME,
	PINNED_INODE_SETATTR,
	PINNED_FILE_PERMISSION,
	PINNED_FILE_OPEN,
	PINNED_SB_FREE_SECURITY,
	PINNED_PROBE_SCHED_PROCESS_FORK,
	PINNED_PROBE_SCHED_PROCESS_EXIT,
	PINNED_PROBE_SYS_EXIT,
	PINNED_STOP_MACHINE_FOR_ENABLE,
	PINNED_STOP_MACHINE_FOR_DISABLE,
	PINNED_BUILD_NUMBER,
	PINNED_ENTRY_POINT_COUNT
};

/* The symbol names, indexed by enum PinnedEntryPoint. */
extern const char *const PinnedEntryPoint_Names[PINNED_ENTRY_POINT_COUNT];

/*
 * The bound module is the one that defines the build-number function: the module reference
 * is taken on it.
 */
#define PINNED_BUILD_NUMBER_SYMBOL "veldmark_serviceable_module_build_number"
/* Defined by the containment module, which is held while a serviceable module is bound. */
#define PINNED_NETWORKCONTAIN_SYMBOL "qvhook_netfilter_enable"

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_PINNED_ENTRY_POINTS_H */
