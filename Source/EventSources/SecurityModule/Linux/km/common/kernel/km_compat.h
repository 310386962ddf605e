/*
 * Differences between the kernels the modules build for, in one place. Each is keyed on a
 * KM_HAVE_* feature that the build finds in the kernel's own headers (common/Kbuild.common),
 * not on version numbers, so a new kernel needs a probe here rather than edits all over.
 */
#ifndef TAVRIN_KM_COMMON_KERNEL_KM_COMPAT_H
#define TAVRIN_KM_COMMON_KERNEL_KM_COMPAT_H

#include <linux/fs.h>
#include <linux/proc_fs.h>

/* /proc entries take a struct proc_ops (since 5.6) instead of file_operations. */
#ifdef KM_HAVE_PROC_OPS
#define KM_PROC_OPS proc_ops
#define KM_PROC_READ proc_read
#define KM_PROC_WRITE proc_write
#define KM_PROC_LSEEK proc_lseek
#define KM_PROC_OWNER(module)
#else
#define KM_PROC_OPS file_operations
#define KM_PROC_READ read
#define KM_PROC_WRITE write
#define KM_PROC_LSEEK llseek
#define KM_PROC_OWNER(module) .owner = (module),
#endif

#endif /* TAVRIN_KM_COMMON_KERNEL_KM_COMPAT_H */
