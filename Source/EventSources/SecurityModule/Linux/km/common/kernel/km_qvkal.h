/*
 * The kernel abstraction layer: functions the pinned module exports (EXPORT_SYMBOL, so any
 * module may import them) through which a serviceable module reaches kernel services that
 * are GPL-only or differ between kernels. Each name ends in the release number, so a module
 * of another release cannot load against this pinned module: QVKAL(qvkal_get_time) is
 * qvkal_get_time_9403 in the 9403 build and qvkal_get_time_8103 in the 8103 build.
 */
#ifndef TAVRIN_KM_COMMON_KERNEL_KM_QVKAL_H
#define TAVRIN_KM_COMMON_KERNEL_KM_QVKAL_H

#include <linux/dcache.h>
#include <linux/fs.h>
#include <linux/pid.h>
#include <linux/pid_namespace.h>
#include <linux/sched.h>
#include <linux/tty.h>

#define QVKAL_PASTE(name, build) name##_##build
#define QVKAL_EXPAND(name, build) QVKAL_PASTE(name, build)
#define QVKAL(name) QVKAL_EXPAND(name, TAVRIN_BUILD_NUMBER)

/* Runs function(data) with every other CPU stopped; its result. Sleeps; no locks held. */
int QVKAL(qvkal_stop_machine)(int (*function)(void *data), void *data);

/* Wall-clock nanoseconds since 1970; S64_MAX once the seconds pass 9223372035. */
s64 QVKAL(qvkal_get_time)(void);

void QVKAL(qvkal_put_task_struct)(struct task_struct *task);

/*
 * Called for each cached entry without cached children below the walked directory, with
 * the directory-cache locks held (it must not sleep): the path in the buffer (NUL-terminated,
 * `length` bytes before the NUL), the entry's inode and the walk's context.
 */
typedef void (*QvkalTreeCallback)(char *path, struct inode *inode,
				  void *context, size_t length);

/*
 * Walks the cached subtree of `dentry` depth first. `buffer` holds, in its first `position`
 * bytes, the directory's path followed by "/"; each entry's name is appended there. 0, or
 * -ENAMETOOLONG when a path did not fit (the walk stops there).
 */
int QVKAL(qvkal_update_tree)(struct dentry *dentry, char *buffer, size_t size,
			     size_t position, QvkalTreeCallback callback,
			     void *context);

/* The dentry's path from its file system's root, built at the end of `buffer`; or
 * ERR_PTR(-ENAMETOOLONG). */
char *QVKAL(qvkal_dentry_path_raw)(struct dentry *dentry, char *buffer,
				   int size);

/* Address of the kernel's pid_max, or NULL. */
int *QVKAL(qvkal_lookup_pid_max)(void);

struct pid_namespace *QVKAL(qvkal_get_init_pid_ns)(void);
void QVKAL(qvkal_put_pid)(struct pid *pid);
/*
 * The pid of `number` in `namespace`, without a reference: valid only while the caller
 * cannot be preempted (a spin lock held), which must take get_pid() before it lets go.
 */
struct pid *QVKAL(qvkal_find_pid_ns)(int number,
				     struct pid_namespace *namespace);
/* The task of the pid, with a reference (drop it with qvkal_put_task_struct), or NULL. */
struct task_struct *QVKAL(qvkal_get_pid_task)(struct pid *pid,
					      enum pid_type type);

/* md5 (16 bytes, left untouched in FIPS mode) and sha256 (32 bytes) of the file: 0 or -1. */
int QVKAL(qvkal_ComputeImageHash)(struct file *file, u8 *md5, u8 *sha256);
/* Checks that the hash algorithms are available: 0 or -1. */
int QVKAL(qvkal_GetImageHashCrypto)(void);
void QVKAL(qvkal_PutImageHashCrypto)(void);

/* The current task's controlling tty with a reference (tty_kref_put), or NULL. */
struct tty_struct *QVKAL(qvkal_get_current_tty)(void);

/* The sys_exit probe for network telemetry, while a serviceable module is bound. 0, an
 * error, or -EUNATCH when none is. */
int QVKAL(qvkal_static_tracepoints_register_telemetry)(void);
int QVKAL(qvkal_static_tracepoints_unregister_telemetry)(void);

/*
 * Copies from user memory with page faults disabled (may run in atomic context): 0, or
 * -EFAULT when the range is not wholly below the task's address limit or not present.
 */
long QVKAL(qvkal_copy_from_user_nofault)(void *to, const void __user *from,
					 size_t size);

#endif /* TAVRIN_KM_COMMON_KERNEL_KM_QVKAL_H */
