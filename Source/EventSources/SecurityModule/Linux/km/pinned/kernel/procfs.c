/*
 * The pinned module's /proc files, and its pin: the self reference and the security hooks.
 * Writing either switch changes what the sensor watches and reading it reveals that, so every
 * read and write passes KmCheckAdmin (CAP_SYS_ADMIN in the initial user namespace), not only
 * the file's mode: root in a container must not unbind the sensor.
 */
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/proc_fs.h>

#include "km_log.h"
#include "km_privilege.h"
#include "km_proc_switch.h"
#include "kernel/km_compat.h"
#include "../pinned_binding.h"
#include "../pinned_switches.h"
#include "procfs.h"
#include "security_hooks.h"

static ssize_t EnableRead(struct file *file, char __user *buffer, size_t size,
			  loff_t *pos)
{
	int err = KmCheckAdmin("enable read");

	if (err)
		return err;
	return KmProcSwitch_ReadLine(buffer, size, pos,
				     serviceable_symbols_presence());
}

static ssize_t EnableWrite(struct file *file, const char __user *buffer,
			   size_t length, loff_t *pos)
{
	int err = KmCheckAdmin("enable write");

	if (err)
		return err;
	return PinnedSwitches_WriteEnable(buffer, length);
}

static ssize_t PinnedRead(struct file *file, char __user *buffer, size_t size,
			  loff_t *pos)
{
	int err = KmCheckAdmin("pinned read");

	if (err)
		return err;
	return KmProcSwitch_ReadLine(buffer, size, pos,
				     PinnedSwitches_ReadPinned());
}

static ssize_t PinnedWrite(struct file *file, const char __user *buffer,
			   size_t length, loff_t *pos)
{
	int err = KmCheckAdmin("pinned write");

	if (err)
		return err;
	return PinnedSwitches_WritePinned(buffer, length);
}

static const struct KM_PROC_OPS s_EnableOps = {
	KM_PROC_OWNER(THIS_MODULE).KM_PROC_READ = EnableRead,
	.KM_PROC_WRITE = EnableWrite,
	.KM_PROC_LSEEK = default_llseek,
};

static const struct KM_PROC_OPS s_PinnedOps = {
	KM_PROC_OWNER(THIS_MODULE).KM_PROC_READ = PinnedRead,
	.KM_PROC_WRITE = PinnedWrite,
	.KM_PROC_LSEEK = default_llseek,
};

static bool TakeSelfReference(void)
{
	return try_module_get(THIS_MODULE);
}

static void DropSelfReference(void)
{
	module_put(THIS_MODULE);
}

static int InstallHooks(void)
{
	int err = security_hook_init(&security_hook_unhook_ops);

	if (err)
		KmLogError("security_hook_init failed with %d", err);
	return err;
}

static int RemoveHooks(void)
{
	return security_hook_exit(&security_hook_unhook_ops);
}

static const struct PinnedSelfOps s_SelfOps = {
	.TakeSelfReference = TakeSelfReference,
	.DropSelfReference = DropSelfReference,
	.InstallHooks = InstallHooks,
	.RemoveHooks = RemoveHooks,
};

static struct proc_dir_entry *s_ProcDirectory;

int procfs_init(void)
{
	int err = -EINVAL;

	s_ProcDirectory = proc_mkdir(KBUILD_MODNAME, NULL);
	if (!s_ProcDirectory ||
	    !proc_create("enable", 0600, s_ProcDirectory, &s_EnableOps) ||
	    !proc_create("pinned", 0600, s_ProcDirectory, &s_PinnedOps))
		goto undo;
	/* A write to `pinned` meanwhile has pinned already, or is undone here. */
	err = PinnedSwitches_Init(&s_SelfOps);
	if (err)
		goto undo;
	return 0;

undo:
	procfs_exit();
	return err;
}

void procfs_exit(void)
{
	if (s_ProcDirectory) {
		remove_proc_subtree(KBUILD_MODNAME, NULL);
		s_ProcDirectory = NULL;
	}
	/* A module that goes normally was unpinned first; a failed start was not. */
	PinnedSwitches_Exit();
}
