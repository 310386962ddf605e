/*
 * /proc/<module name>: `enable` and `pinned` (pinned_switches.h), both mode 0600.
 */
#ifndef TAVRIN_KM_PINNED_KERNEL_PROCFS_H
#define TAVRIN_KM_PINNED_KERNEL_PROCFS_H

/* Pins the module and creates the files: 0, -EBUSY (no self reference) or -EINVAL. */
int procfs_init(void);
/* Removes the files (waiting for readers and writers inside) and drops the pin should a
 * failed start still hold it; may be called twice. */
void procfs_exit(void);

#endif /* TAVRIN_KM_PINNED_KERNEL_PROCFS_H */
