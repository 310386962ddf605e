/*
 * /proc files of the containment module and the containment switch behind
 * `networkcontained`. Writing either file, and reading `rules` or the switch, needs
 * CAP_SYS_ADMIN (the rule engine checks its own file); the modes alone would let root of a
 * container through.
 *
 * The switch state moves 0 (off) -> 1 (enabling) -> 3 (contained) -> 2 (disabling) -> 0,
 * each move under s_NetworkContainmentStateLock, so only one writer at a time can leave 0
 * or 3. Containment holds a reference on this module, so it cannot be removed while the
 * host is contained.
 */
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/uaccess.h>

#include "km_log.h"
#include "km_mutex.h"
#include "km_privilege.h"
#include "km_proc_switch.h"
#include "kernel/km_compat.h"
#include "../rule_engine.h"
#include "netcontain_hooks.h"
#include "netcontain_proc.h"

#define NETCONTAIN_PROC_DIR "tavrin_nf_netcontain"
#define NETCONTAIN_RULES_VERSION 1

static KM_DEFINE_MUTEX(s_NetworkContainmentStateLock);
static int NetworkContainmentState = KM_SWITCH_OFF;

static int ContainmentStateRead(void)
{
	return KmProcSwitch_State(&s_NetworkContainmentStateLock,
				  &NetworkContainmentState);
}

/* Moves the state from `from` to `to`; -EBUSY when it is not `from`. */
static int ContainmentStateMove(int from, int to)
{
	if (!KmProcSwitch_Move(&s_NetworkContainmentStateLock,
			       &NetworkContainmentState, from, to))
		return -EBUSY;
	return 0;
}

static void ContainmentStateSet(int state)
{
	KmProcSwitch_Set(&s_NetworkContainmentStateLock,
			 &NetworkContainmentState, state);
}

static int EnableContainment(void)
{
	int err;

	KmLogInfo("Enabling network containment...");
	err = ContainmentStateMove(KM_SWITCH_OFF, KM_SWITCH_SWITCHING_ON);
	if (err)
		goto fail;
	/* Fails while the module is being removed. */
	if (!try_module_get(THIS_MODULE)) {
		err = -EAGAIN;
		goto state_off;
	}
	err = qvhook_netfilter_enable();
	if (err)
		goto put_module;
	ContainmentStateSet(KM_SWITCH_ON);
	return 0;

put_module:
	module_put(THIS_MODULE);
state_off:
	ContainmentStateSet(KM_SWITCH_OFF);
fail:
	KmLogError("Failed to enable network containment. Err %d", err);
	return err;
}

static int DisableContainment(void)
{
	int err;

	KmLogInfo("Disabling network containment...");
	err = ContainmentStateMove(KM_SWITCH_ON, KM_SWITCH_SWITCHING_OFF);
	if (err)
		goto fail;
	err = qvhook_netfilter_disable();
	if (err)
		goto state_on;
	ContainmentStateSet(KM_SWITCH_OFF);
	module_put(THIS_MODULE);
	return 0;

state_on:
	ContainmentStateSet(KM_SWITCH_ON);
fail:
	KmLogError("Failed to disable network containment. Err %d", err);
	return err;
}

static ssize_t ContainedWrite(struct file *file, const char __user *buffer,
			      size_t length, loff_t *pos)
{
	unsigned int value;
	int err;

	(void)file;
	(void)pos;
	err = KmCheckAdmin("networkcontained write");
	if (err)
		return err;
	err = KmProcSwitch_ParseWrite(buffer, length, &value);
	if (err)
		return err;
	err = value ? EnableContainment() : DisableContainment();
	return err ? err : (ssize_t)length;
}

static ssize_t ContainedRead(struct file *file, char __user *buffer,
			     size_t size, loff_t *pos)
{
	int err = KmCheckAdmin("networkcontained read");

	(void)file;
	if (err)
		return err;
	return KmProcSwitch_ReadLine(buffer, size, pos, ContainmentStateRead());
}

static ssize_t VersionRead(struct file *file, char __user *buffer, size_t size,
			   loff_t *pos)
{
	(void)file;
	return KmProcSwitch_ReadLine(buffer, size, pos,
				     NETCONTAIN_RULES_VERSION);
}

static ssize_t RulesRead(struct file *file, char __user *buffer, size_t size,
			 loff_t *pos)
{
	ssize_t result;

	(void)file;
	/* The whole rule set comes in one read; a later position is the end. */
	if (*pos != 0)
		return 0;
	result = RuleEngine_ReadRules(buffer, size);
	if (result > 0)
		*pos += result;
	return result;
}

static ssize_t RulesWrite(struct file *file, const char __user *buffer,
			  size_t length, loff_t *pos)
{
	(void)file;
	(void)pos;
	return RuleEngine_WriteRules(buffer, length);
}

static const struct KM_PROC_OPS s_RulesOps = {
	KM_PROC_OWNER(THIS_MODULE).KM_PROC_READ = RulesRead,
	.KM_PROC_WRITE = RulesWrite,
	.KM_PROC_LSEEK = default_llseek,
};

static const struct KM_PROC_OPS s_VersionOps = {
	KM_PROC_OWNER(THIS_MODULE).KM_PROC_READ = VersionRead,
	.KM_PROC_LSEEK = default_llseek,
};

static const struct KM_PROC_OPS s_ContainedOps = {
	KM_PROC_OWNER(THIS_MODULE).KM_PROC_READ = ContainedRead,
	.KM_PROC_WRITE = ContainedWrite,
	.KM_PROC_LSEEK = default_llseek,
};

static const struct {
	const char *Name;
	umode_t Mode;
	const struct KM_PROC_OPS *Ops;
} s_ProcFiles[] = {
	{ "rules", 0600, &s_RulesOps },
	{ "version", 0400, &s_VersionOps },
	{ "networkcontained", 0400, &s_ContainedOps },
};

static struct proc_dir_entry *s_ProcDirectory;

int NetworkContainProcStatusInit(void)
{
	size_t i;

	s_ProcDirectory = proc_mkdir(NETCONTAIN_PROC_DIR, NULL);
	if (!s_ProcDirectory) {
		KmLogError("proc_create failed for '%s'", NETCONTAIN_PROC_DIR);
		KmLogError("failed to create /proc entry");
		return -EINVAL;
	}
	for (i = 0; i < ARRAY_SIZE(s_ProcFiles); i++) {
		if (!proc_create(s_ProcFiles[i].Name, s_ProcFiles[i].Mode,
				 s_ProcDirectory, s_ProcFiles[i].Ops)) {
			KmLogError("proc_create failed for '%s'",
				   s_ProcFiles[i].Name);
			goto remove_directory;
		}
	}
	return 0;

remove_directory:
	NetworkContainProcStatusExit();
	KmLogError("failed to create /proc entry");
	return -EINVAL;
}

void NetworkContainProcStatusExit(void)
{
	if (!s_ProcDirectory)
		return;
	/* Waits for readers and writers of the files to leave. */
	remove_proc_subtree(NETCONTAIN_PROC_DIR, NULL);
	s_ProcDirectory = NULL;
}
