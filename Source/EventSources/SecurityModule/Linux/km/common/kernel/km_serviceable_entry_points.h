/*
 * The entry points a serviceable module offers the pinned module, which finds them by name
 * when it binds the module (pinned/pinned_entry_points.h lists the names) and calls them
 * from its security hooks and tracepoint probes. A serviceable module includes this header
 * so that the compiler holds its definitions to these prototypes; the pinned module includes
 * it to call them with the right types.
 *
 * Every one of them is exported. The pinned module calls them through pointers; on a kernel
 * built for indirect branch tracking a function whose address the module never takes is
 * sealed at load (its landing instruction removed), and the first call through a pointer
 * then faults. An export takes the address. veldmark_serviceable_module_build_number must be
 * exported with EXPORT_SYMBOL_GPL: the pinned module takes its reference on the module
 * through that export (symbol_get accepts GPL exports only).
 */
#ifndef TAVRIN_KM_COMMON_KERNEL_KM_SERVICEABLE_ENTRY_POINTS_H
#define TAVRIN_KM_COMMON_KERNEL_KM_SERVICEABLE_ENTRY_POINTS_H

#include <linux/binfmts.h>
#include <linux/fs.h>
#include <linux/ptrace.h>
#include <linux/sched.h>

/* Security hooks: the kernel's hook arguments. Only the exec check's result counts. */
int qvhook_security_bprm_check_security(struct linux_binprm *bprm);
int qvhook_security_inode_link(struct dentry *old_dentry, struct inode *dir,
			       struct dentry *new_dentry);
int qvhook_security_inode_unlink(struct inode *dir, struct dentry *dentry);
int qvhook_security_inode_rename(struct inode *old_dir,
				 struct dentry *old_dentry,
				 struct inode *new_dir,
				 struct dentry *new_dentry);
int qvhook_security_inode_setattr(struct dentry *dentry, struct iattr *attr);
int qvhook_security_file_permission(struct file *file, int mask);
int qvhook_security_file_open(struct file *file);
void qvhook_security_sb_free_security(struct super_block *sb);

/*
 * Tracepoint probes: the tracepoints' arguments without their leading data pointer. They run
 * with preemption disabled and must not sleep.
 */
void veldmark_probe_sched_process_exec(struct task_struct *task, pid_t old_pid,
				       struct linux_binprm *bprm);
void veldmark_probe_sched_process_fork(struct task_struct *parent,
				       struct task_struct *child);
void veldmark_probe_sched_process_exit(struct task_struct *task);
void veldmark_probe_sys_exit(struct pt_regs *regs, long ret);

/*
 * The enable walk (seeds the module's contexts for every running process) and the disable
 * walk (drops them), each run in process context without locks held; they stop the other
 * CPUs themselves through qvkal_stop_machine. 0 or a negative errno.
 */
int veldmark_stop_machine_for_enable(void);
int veldmark_stop_machine_for_disable(void);

/* The module's build number; the pinned module binds only its own release's. */
int veldmark_serviceable_module_build_number(void);

#endif /* TAVRIN_KM_COMMON_KERNEL_KM_SERVICEABLE_ENTRY_POINTS_H */
