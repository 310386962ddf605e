/*
 * What the module's /proc files read back, as text: `mem` (the context tables' statistics and
 * the allocation statistics), `drops` (refused deliveries of the port) and `pid` (the
 * registered agent's port id). `syscalls` is socket_counters.h's, `signal` exec_context.h's.
 */
#ifndef TAVRIN_KM_SERVICEABLE_PROC_STATUS_H
#define TAVRIN_KM_SERVICEABLE_PROC_STATUS_H

#include "km_text.h"

#ifdef __cplusplus
extern "C" {
#endif

void ProcStatus_ShowMem(struct KmText *output);
void ProcStatus_ShowDrops(struct KmText *output);
void ProcStatus_ShowPid(struct KmText *output);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_PROC_STATUS_H */
