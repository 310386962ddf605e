/*
 * The module's /proc directory, /proc/tavrin_nf_netcontain: `rules` (0600, the rule set),
 * `version` (0400, "1\n") and `networkcontained` (0400, the containment switch).
 */
#ifndef TAVRIN_KM_NETCONTAIN_PROC_H
#define TAVRIN_KM_NETCONTAIN_PROC_H

/* 0, or -EINVAL after removing whatever was created. */
int NetworkContainProcStatusInit(void);
void NetworkContainProcStatusExit(void);

#endif /* TAVRIN_KM_NETCONTAIN_PROC_H */
