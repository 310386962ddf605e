/*
 * serviceable_standin: a test-only stand-in for the serviceable module, with which the guest
 * tier drives the pinned module. It offers the fifteen entry points the pinned module binds,
 * counts every call, and exercises the kernel abstraction layer on request. One source,
 * three variants (STANDIN_VARIANT_*):
 *
 *   full     imports the kernel abstraction layer; licence "Proprietary", like the real
 *            module, so its build proves the layer usable from a non-GPL module
 *   bare     imports nothing from the pinned module, which can then be removed while this
 *            one is bound
 *   partial  lacks qvhook_security_inode_rename and veldmark_probe_sys_exit
 *
 * /proc/<module>/calls reads "<entry point> <calls>" lines and "seeded <threads>" (threads
 * the last enable walk saw). /proc/<module>/kal (full only) takes one command per write and
 * reads back its result (see KalCommand). Parameters, writable under /sys/module/<module>/
 * parameters: build_number, enable_error (the enable walk's result), refuse_exec (execs of
 * a file of that name fail with -EPERM), slow_open and slow_open_ms (opening a file of that
 * name sleeps in the hook).
 */
#include <linux/atomic.h>
#include <linux/delay.h>
#include <linux/file.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/namei.h>
#include <linux/proc_fs.h>
#include <linux/sched/signal.h>
#include <linux/seq_file.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "kernel/km_compat.h"
#include "kernel/km_serviceable_entry_points.h"
#ifdef STANDIN_VARIANT_full
#include "kernel/km_qvkal.h"
#endif

static int build_number = TAVRIN_BUILD_NUMBER;
module_param(build_number, int, 0644);
static int enable_error;
module_param(enable_error, int, 0644);
static char s_RefuseExec[64];
module_param_string(refuse_exec, s_RefuseExec, sizeof(s_RefuseExec), 0644);
static char s_SlowOpen[64];
module_param_string(slow_open, s_SlowOpen, sizeof(s_SlowOpen), 0644);
static int slow_open_ms = 2000;
module_param(slow_open_ms, int, 0644);

enum StandinEntry {
	BPRM_CHECK_SECURITY,
	INODE_LINK,
	INODE_UNLINK,
	INODE_RENAME,
	INODE_SETATTR,
	FILE_PERMISSION,
	FILE_OPEN,
	SB_FREE_SECURITY,
	PROBE_EXEC,
	PROBE_FORK,
	PROBE_EXIT,
	PROBE_SYS_EXIT,
	ENABLE,
	DISABLE,
	BUILD_NUMBER,
	ENTRY_COUNT
};

static const char *const s_EntryNames[ENTRY_COUNT] = {
	"bprm_check_security",
	"inode_link",
	"inode_unlink",
	"inode_rename",
	"inode_setattr",
	"file_permission",
	"file_open",
	"sb_free_security",
	"probe_exec",
	"probe_fork",
	"probe_exit",
	"probe_sys_exit",
	"enable",
	"disable",
	"build_number",
};

static atomic_long_t s_Calls[ENTRY_COUNT];
static atomic_t s_Seeded;

static void Count(enum StandinEntry entry)
{
	atomic_long_inc(&s_Calls[entry]);
}

static bool NameIs(const char *name, const char *wanted)
{
	return wanted[0] && strcmp(name, wanted) == 0;
}

int qvhook_security_bprm_check_security(struct linux_binprm *bprm)
{
	Count(BPRM_CHECK_SECURITY);
	return NameIs(kbasename(bprm->filename), s_RefuseExec) ? -EPERM : 0;
}
EXPORT_SYMBOL(qvhook_security_bprm_check_security);

int qvhook_security_inode_link(struct dentry *old_dentry, struct inode *dir,
			       struct dentry *new_dentry)
{
	Count(INODE_LINK);
	return 0;
}
EXPORT_SYMBOL(qvhook_security_inode_link);

int qvhook_security_inode_unlink(struct inode *dir, struct dentry *dentry)
{
	Count(INODE_UNLINK);
	return 0;
}
EXPORT_SYMBOL(qvhook_security_inode_unlink);

#ifndef STANDIN_VARIANT_partial
int qvhook_security_inode_rename(struct inode *old_dir,
				 struct dentry *old_dentry,
				 struct inode *new_dir,
				 struct dentry *new_dentry)
{
	Count(INODE_RENAME);
	return 0;
}
EXPORT_SYMBOL(qvhook_security_inode_rename);
#endif

int qvhook_security_inode_setattr(struct dentry *dentry, struct iattr *attr)
{
	Count(INODE_SETATTR);
	return 0;
}
EXPORT_SYMBOL(qvhook_security_inode_setattr);

int qvhook_security_file_permission(struct file *file, int mask)
{
	Count(FILE_PERMISSION);
	return 0;
}
EXPORT_SYMBOL(qvhook_security_file_permission);

int qvhook_security_file_open(struct file *file)
{
	Count(FILE_OPEN);
	if (NameIs(file->f_path.dentry->d_name.name, s_SlowOpen))
		msleep(slow_open_ms);
	return 0;
}
EXPORT_SYMBOL(qvhook_security_file_open);

void qvhook_security_sb_free_security(struct super_block *sb)
{
	Count(SB_FREE_SECURITY);
}
EXPORT_SYMBOL(qvhook_security_sb_free_security);

void veldmark_probe_sched_process_exec(struct task_struct *task, pid_t old_pid,
				       struct linux_binprm *bprm)
{
	Count(PROBE_EXEC);
}
EXPORT_SYMBOL(veldmark_probe_sched_process_exec);

void veldmark_probe_sched_process_fork(struct task_struct *parent,
				       struct task_struct *child)
{
	Count(PROBE_FORK);
}
EXPORT_SYMBOL(veldmark_probe_sched_process_fork);

void veldmark_probe_sched_process_exit(struct task_struct *task)
{
	Count(PROBE_EXIT);
}
EXPORT_SYMBOL(veldmark_probe_sched_process_exit);

#ifndef STANDIN_VARIANT_partial
void veldmark_probe_sys_exit(struct pt_regs *regs, long ret)
{
	Count(PROBE_SYS_EXIT);
}
EXPORT_SYMBOL(veldmark_probe_sys_exit);
#endif

/* Counts the threads, as the real enable walk visits them. */
static int Seed(void *unused)
{
	struct task_struct *process, *thread;
	int threads = 0;

	for_each_process_thread(process, thread)
		threads++;
	atomic_set(&s_Seeded, threads);
	return 0;
}

int veldmark_stop_machine_for_enable(void)
{
	Count(ENABLE);
	if (enable_error)
		return enable_error;
#ifdef STANDIN_VARIANT_full
	return QVKAL(qvkal_stop_machine)(Seed, NULL);
#else
	/* The variants without the layer are GPL and walk under RCU. */
	rcu_read_lock();
	Seed(NULL);
	rcu_read_unlock();
	return 0;
#endif
}
EXPORT_SYMBOL(veldmark_stop_machine_for_enable);

int veldmark_stop_machine_for_disable(void)
{
	Count(DISABLE);
	atomic_set(&s_Seeded, 0);
	return 0;
}
EXPORT_SYMBOL(veldmark_stop_machine_for_disable);

int veldmark_serviceable_module_build_number(void)
{
	Count(BUILD_NUMBER);
	return build_number;
}
EXPORT_SYMBOL_GPL(veldmark_serviceable_module_build_number);

static int CallsShow(struct seq_file *output, void *unused)
{
	size_t i;

	for (i = 0; i < ENTRY_COUNT; i++)
		seq_printf(output, "%s %ld\n", s_EntryNames[i],
			   atomic_long_read(&s_Calls[i]));
	seq_printf(output, "seeded %d\n", atomic_read(&s_Seeded));
	return 0;
}

#ifdef STANDIN_VARIANT_full
#define KAL_RESULT_SIZE 8192

/* The result of the last command, read back from the kal file. */
static DEFINE_MUTEX(s_KalLock);
static char s_KalResult[KAL_RESULT_SIZE];
static size_t s_KalLength;

static void KalPrint(const char *format, ...)
{
	va_list arguments;

	va_start(arguments, format);
	s_KalLength +=
		vscnprintf(s_KalResult + s_KalLength,
			   KAL_RESULT_SIZE - s_KalLength, format, arguments);
	va_end(arguments);
}

static void KalHash(const char *name)
{
	u8 md5[16], sha256[32];
	struct file *file = filp_open(name, O_RDONLY, 0);
	int result;

	if (IS_ERR(file)) {
		KalPrint("open %ld\n", PTR_ERR(file));
		return;
	}
	memset(md5, 0xAA, sizeof(md5));
	result = QVKAL(qvkal_ComputeImageHash)(file, md5, sha256);
	fput(file);
	if (result)
		KalPrint("error %d\n", result);
	else
		KalPrint("%*phN %*phN\n", 16, md5, 32, sha256);
}

static void KalPath(const char *name, int size)
{
	char *buffer, *path;
	struct path found;

	if (size <= 0 || size > PATH_MAX || kern_path(name, 0, &found)) {
		KalPrint("bad\n");
		return;
	}
	buffer = kmalloc(size, GFP_KERNEL);
	if (buffer) {
		path = QVKAL(qvkal_dentry_path_raw)(found.dentry, buffer, size);
		if (IS_ERR(path))
			KalPrint("error %ld\n", PTR_ERR(path));
		else
			KalPrint("%s\n", path);
		kfree(buffer);
	}
	path_put(&found);
}

/* Runs under the directory-cache locks: only appends to the result. */
static void TreeEntry(char *path, struct inode *inode, void *context,
		      size_t length)
{
	KalPrint("%s %zu %lu\n", path, length, inode->i_ino);
}

static void KalTree(const char *name, int size)
{
	size_t position = strlen(name) + 1;
	struct path found;
	char *buffer;
	int err;

	if (size <= 0 || size > PATH_MAX || position + 1 > size ||
	    kern_path(name, 0, &found)) {
		KalPrint("bad\n");
		return;
	}
	buffer = kmalloc(size, GFP_KERNEL);
	if (buffer) {
		memcpy(buffer, name, position - 1);
		buffer[position - 1] = '/';
		err = QVKAL(qvkal_update_tree)(found.dentry, buffer, size,
					       position, TreeEntry, NULL);
		KalPrint("result %d\n", err);
		kfree(buffer);
	}
	path_put(&found);
}

static void KalTask(int number)
{
	struct task_struct *task;
	struct pid *pid;

	/* The pid found holds no reference until get_pid, so no preemption between. */
	preempt_disable();
	pid = get_pid(QVKAL(qvkal_find_pid_ns)(number,
					       QVKAL(qvkal_get_init_pid_ns)()));
	preempt_enable();
	if (!pid) {
		KalPrint("none\n");
		return;
	}
	task = QVKAL(qvkal_get_pid_task)(pid, PIDTYPE_PID);
	QVKAL(qvkal_put_pid)(pid);
	if (!task) {
		KalPrint("no task\n");
		return;
	}
	KalPrint("%s\n", task->comm);
	QVKAL(qvkal_put_task_struct)(task);
}

static void KalTty(void)
{
	struct tty_struct *tty = QVKAL(qvkal_get_current_tty)();

	if (!tty) {
		KalPrint("none\n");
		return;
	}
	KalPrint("%s\n", tty_name(tty));
	tty_kref_put(tty);
}

static int Answer(void *data)
{
	return *(int *)data;
}

static void KalCopy(const char __user *buffer)
{
	char bytes[4] = {};
	long fromWriter = QVKAL(qvkal_copy_from_user_nofault)(bytes, buffer, 4);
	long fromNull = QVKAL(qvkal_copy_from_user_nofault)(
		bytes, (const void __user *)NULL, 4);

	KalPrint("%ld %.4s %ld\n", fromWriter, bytes, fromNull);
}

/*
 * Commands: "hash FILE", "path FILE SIZE", "tree DIR SIZE", "task PID", "tty", "time",
 * "pidmax", "stopmachine N", "telemetry 0|1", "copy".
 */
static void KalCommand(const char *command, const char __user *buffer)
{
	char name[256];
	int number;

	if (sscanf(command, "hash %255s", name) == 1)
		KalHash(name);
	else if (sscanf(command, "path %255s %d", name, &number) == 2)
		KalPath(name, number);
	else if (sscanf(command, "tree %255s %d", name, &number) == 2)
		KalTree(name, number);
	else if (sscanf(command, "task %d", &number) == 1)
		KalTask(number);
	else if (strcmp(command, "tty") == 0)
		KalTty();
	else if (strcmp(command, "time") == 0)
		KalPrint("%lld\n", QVKAL(qvkal_get_time)());
	else if (strcmp(command, "pidmax") == 0)
		KalPrint("%d\n", *QVKAL(qvkal_lookup_pid_max)());
	else if (sscanf(command, "stopmachine %d", &number) == 1)
		KalPrint("%d\n", QVKAL(qvkal_stop_machine)(Answer, &number));
	else if (sscanf(command, "telemetry %d", &number) == 1)
		KalPrint(
			"%d\n",
			number ?
				QVKAL(qvkal_static_tracepoints_register_telemetry)() :
				QVKAL(qvkal_static_tracepoints_unregister_telemetry)());
	else if (strcmp(command, "copy") == 0)
		KalCopy(buffer);
	else
		KalPrint("unknown\n");
}

static ssize_t KalWrite(struct file *file, const char __user *buffer,
			size_t length, loff_t *pos)
{
	char command[300];

	if (length >= sizeof(command))
		return -E2BIG;
	if (copy_from_user(command, buffer, length))
		return -EFAULT;
	command[length] = '\0';
	strim(command);
	mutex_lock(&s_KalLock);
	s_KalLength = 0;
	KalCommand(command, buffer);
	mutex_unlock(&s_KalLock);
	return length;
}

static ssize_t KalRead(struct file *file, char __user *buffer, size_t size,
		       loff_t *pos)
{
	ssize_t result;

	mutex_lock(&s_KalLock);
	result = simple_read_from_buffer(buffer, size, pos, s_KalResult,
					 s_KalLength);
	mutex_unlock(&s_KalLock);
	return result;
}

static const struct KM_PROC_OPS s_KalOps = {
	KM_PROC_OWNER(THIS_MODULE).KM_PROC_READ = KalRead,
	.KM_PROC_WRITE = KalWrite,
	.KM_PROC_LSEEK = default_llseek,
};
#endif

static struct proc_dir_entry *s_Directory;

static int __init StandinInit(void)
{
#ifdef STANDIN_VARIANT_full
	if (QVKAL(qvkal_GetImageHashCrypto)())
		return -ENOENT;
#endif
	s_Directory = proc_mkdir(KBUILD_MODNAME, NULL);
	if (!s_Directory ||
	    !proc_create_single("calls", 0400, s_Directory, CallsShow))
		goto fail;
#ifdef STANDIN_VARIANT_full
	if (!proc_create("kal", 0600, s_Directory, &s_KalOps))
		goto fail;
#endif
	return 0;

fail:
	remove_proc_subtree(KBUILD_MODNAME, NULL);
#ifdef STANDIN_VARIANT_full
	QVKAL(qvkal_PutImageHashCrypto)();
#endif
	return -ENOMEM;
}

static void __exit StandinExit(void)
{
	remove_proc_subtree(KBUILD_MODNAME, NULL);
#ifdef STANDIN_VARIANT_full
	QVKAL(qvkal_PutImageHashCrypto)();
#endif
}

module_init(StandinInit);
module_exit(StandinExit);

#ifdef STANDIN_VARIANT_full
MODULE_LICENSE("Proprietary");
#else
MODULE_LICENSE("GPL");
#endif
MODULE_DESCRIPTION("Test-only stand-in for the serviceable module");
