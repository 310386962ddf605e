/*
 * serviceable_helper: a test-only module for the serviceable module's guest suites, standing
 * in for what other parts of the sensor will do:
 *
 *   /proc/serviceable_helper/telemetry  "1" or "0" asks the pinned module to register or
 *       unregister the system-call exit probe (network telemetry) for the bound module, as
 *       the system tags will; a read gives the last result
 *   occupy_family=1 (load parameter)    registers a generic-netlink family under the port's
 *       name, so that the serviceable module's port cannot start
 *   hold_release_port, hold_release_ms (writable parameters)   the release of the generic
 *       netlink socket bound to that port id (0: none) is held for that long after the socket
 *       gave its port id back and before the release is announced to the other netlink
 *       notifiers (the serviceable module's among them), so a suite can act in that window
 */
#include <linux/delay.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/uaccess.h>
#include <linux/netlink.h>
#include <linux/notifier.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>

#include "kernel/km_compat.h"
#include "kernel/km_qvkal.h"
#include "kernel_message.h"

static bool occupy_family;
module_param(occupy_family, bool, 0444);

static struct genl_family s_Occupier = {
	.name = PORT_FAMILY_NAME,
	.version = 1,
	.module = THIS_MODULE,
};

static int s_Result;

static unsigned int hold_release_port;
module_param(hold_release_port, uint, 0644);
static unsigned int hold_release_ms = 3000;
module_param(hold_release_ms, uint, 0644);

static int HoldRelease(struct notifier_block *block, unsigned long event,
		       void *data)
{
	struct netlink_notify *released = data;
	unsigned int port = READ_ONCE(hold_release_port);

	if (event == NETLINK_URELEASE && port != 0 &&
	    released->protocol == NETLINK_GENERIC &&
	    net_eq(released->net, &init_net) && released->portid == port)
		msleep(READ_ONCE(hold_release_ms));
	return NOTIFY_DONE;
}

/* Before every notifier of the default priority. */
static struct notifier_block s_HoldRelease = {
	.notifier_call = HoldRelease,
	.priority = 1,
};

static ssize_t TelemetryWrite(struct file *file, const char __user *buffer,
			      size_t length, loff_t *pos)
{
	char value;

	if (length < 1 || get_user(value, buffer))
		return -EINVAL;
	s_Result =
		value == '1' ?
			QVKAL(qvkal_static_tracepoints_register_telemetry)() :
			QVKAL(qvkal_static_tracepoints_unregister_telemetry)();
	return length;
}

static ssize_t TelemetryRead(struct file *file, char __user *buffer,
			     size_t size, loff_t *pos)
{
	char text[16];
	int length = scnprintf(text, sizeof(text), "%d\n", s_Result);

	return simple_read_from_buffer(buffer, size, pos, text, length);
}

static const struct KM_PROC_OPS s_TelemetryOps = {
	KM_PROC_OWNER(THIS_MODULE).KM_PROC_READ = TelemetryRead,
	.KM_PROC_WRITE = TelemetryWrite,
	.KM_PROC_LSEEK = default_llseek,
};

static int __init HelperInit(void)
{
	int error;

	if (occupy_family) {
		error = genl_register_family(&s_Occupier);
		if (error)
			return error;
	}
	if (!proc_mkdir(KBUILD_MODNAME, NULL) ||
	    !proc_create(KBUILD_MODNAME "/telemetry", 0600, NULL,
			 &s_TelemetryOps)) {
		error = -ENOMEM;
		goto undo;
	}
	error = netlink_register_notifier(&s_HoldRelease);
	if (error)
		goto undo;
	return 0;

undo:
	remove_proc_subtree(KBUILD_MODNAME, NULL);
	if (occupy_family)
		genl_unregister_family(&s_Occupier);
	return error;
}

static void __exit HelperExit(void)
{
	netlink_unregister_notifier(&s_HoldRelease);
	remove_proc_subtree(KBUILD_MODNAME, NULL);
	if (occupy_family)
		genl_unregister_family(&s_Occupier);
}

module_init(HelperInit);
module_exit(HelperExit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test-only helper of the serviceable module's guest suites");
