/*
 * The kernel layer of the serviceable module: the services it gives its cores, the
 * generic-netlink side of the port and the /proc directory.
 */
#ifndef TAVRIN_KM_SERVICEABLE_KERNEL_SERVICEABLE_KERNEL_H
#define TAVRIN_KM_SERVICEABLE_KERNEL_SERVICEABLE_KERNEL_H

#include "../qv_port.h"
#include "../serviceable_env.h"

struct task_struct;
struct TrackedTask;

extern const struct ServiceableKernelOps ServiceableKernelOps;
/* The task as the context tracking sees it (no parent: ParentTgid 0). */
void DescribeTask(struct task_struct *task, struct TrackedTask *out);
extern const struct QvPortOps QvPortGenlOps;

/* The /proc directory and its files: 0, or SV_STATUS_INVALID_PARAMETER (logged). */
int ProcStatusInit(void);
void ProcStatusExit(void);

/* The critical-file watches: 0, or the status of the failure (logged). */
int FileWatch_Init(void);
void FileWatch_Exit(void);

#endif /* TAVRIN_KM_SERVICEABLE_KERNEL_SERVICEABLE_KERNEL_H */
