/*
 * /proc/<module name>: `enable` and `pinned` (pinned_switches.h), both mode 0600.
 */
#ifndef TAVRIN_KM_PINNED_KERNEL_PROCFS_H
#define TAVRIN_KM_PINNED_KERNEL_PROCFS_H

/*
 * Creates the files and pins the module, which installs the security hooks: 0, -EINVAL (no
 * files), -EBUSY (no self reference) or the hooks' error.
 */
int procfs_init(void);
/* Removes the files (waiting for readers and writers inside) and unpins should a failed
 * start still hold the pin; may be called twice. */
void procfs_exit(void);

#endif /* TAVRIN_KM_PINNED_KERNEL_PROCFS_H */
