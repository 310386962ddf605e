/*
 * The serviceable module's /proc interface as its writers and readers see it, shared by the
 * module, the agent and the tests: the directory, its files and the records written to them.
 */
#ifndef TAVRIN_KM_COMMON_SERVICEABLE_PROC_H
#define TAVRIN_KM_COMMON_SERVICEABLE_PROC_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
#endif

#define SERVICEABLE_PROC_DIRECTORY "tavrin_lsm_serviceable"

/*
 * Written to `signal` in one write of exactly 8 bytes: every process of the exec context's
 * lineage is sent the signal, which must be SIGKILL (9).
 */
struct ExecContextSignalRequest {
	uint32_t ExecId;
	uint32_t Signal;
};

#define EXEC_CONTEXT_SIGNAL_REQUEST_SIZE 8u
#define EXEC_CONTEXT_SIGNAL_KILL 9u

#endif /* TAVRIN_KM_COMMON_SERVICEABLE_PROC_H */
