/*
 * The module's /proc directory: `mem`, `drops`, `pid` and `syscalls` read back the sensor's
 * state, `signal` kills lineages. All have mode 0400, and each needs CAP_SYS_ADMIN in the
 * initial user namespace besides (root in a container passes the mode alone): checked when
 * a file is opened, and again for each write to `signal`.
 */
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>

#include "km_log.h"
#include "km_privilege.h"
#include "km_text.h"
#include "kernel/km_compat.h"
#include "serviceable_proc.h"
#include "../exec_context.h"
#include "../proc_status.h"
#include "../socket_counters.h"
#include "serviceable_kernel.h"

/* Room for the longest text of a file (`mem`). */
#define PROC_TEXT_SIZE 1024

typedef void (*ProcShowFunction)(struct KmText *output);

static int Show(struct seq_file *file, void *unused)
{
	ProcShowFunction show = file->private;
	char text[PROC_TEXT_SIZE];
	struct KmText output;

	KmText_Init(&output, text, sizeof(text));
	show(&output);
	seq_write(file, output.Buffer, output.Length);
	return 0;
}

/* Each readable file's data is its show function. */
static int ReadOpen(struct inode *inode, struct file *file)
{
	int error = KmCheckAdmin(file->f_path.dentry->d_name.name);

	if (error)
		return error;
	return single_open(file, Show, pde_data(inode));
}

static const struct KM_PROC_OPS s_ReadOps = {
	KM_PROC_OWNER(THIS_MODULE).KM_PROC_OPEN = ReadOpen,
	.KM_PROC_READ = seq_read,
	.KM_PROC_LSEEK = seq_lseek,
	.KM_PROC_RELEASE = single_release,
};

static int SignalOpen(struct inode *inode, struct file *file)
{
	return KmCheckAdmin("signal open");
}

static ssize_t SignalWrite(struct file *file, const char __user *buffer,
			   size_t length, loff_t *pos)
{
	int error = KmCheckAdmin("signal write");

	if (error)
		return error;
	return ExecContextState_Write(buffer, length, *pos);
}

static const struct KM_PROC_OPS s_SignalOps = {
	KM_PROC_OWNER(THIS_MODULE).KM_PROC_OPEN = SignalOpen,
	.KM_PROC_WRITE = SignalWrite,
	.KM_PROC_LSEEK = noop_llseek,
};

struct ProcFile {
	const char *Name;
	const struct KM_PROC_OPS *Ops;
	ProcShowFunction Show;
};

/* Created in this order. */
static const struct ProcFile s_Files[] = {
	{ "mem", &s_ReadOps, ProcStatus_ShowMem },
	{ "drops", &s_ReadOps, ProcStatus_ShowDrops },
	{ "pid", &s_ReadOps, ProcStatus_ShowPid },
	{ "syscalls", &s_ReadOps, SocketCounters_Show },
	{ "signal", &s_SignalOps, NULL },
};

static struct proc_dir_entry *g_ParentDirectory;

int ProcStatusInit(void)
{
	size_t i;

	g_ParentDirectory = proc_mkdir(SERVICEABLE_PROC_DIRECTORY, NULL);
	if (!g_ParentDirectory)
		return SV_STATUS_INVALID_PARAMETER;
	for (i = 0; i < ARRAY_SIZE(s_Files); i++) {
		if (!proc_create_data(s_Files[i].Name, 0400, g_ParentDirectory,
				      s_Files[i].Ops, s_Files[i].Show)) {
			KmLogError("proc_create failed for '%s'",
				   s_Files[i].Name);
			ProcStatusExit();
			return SV_STATUS_INVALID_PARAMETER;
		}
	}
	return 0;
}

void ProcStatusExit(void)
{
	if (!g_ParentDirectory)
		return;
	remove_proc_subtree(SERVICEABLE_PROC_DIRECTORY, NULL);
	g_ParentDirectory = NULL;
}
