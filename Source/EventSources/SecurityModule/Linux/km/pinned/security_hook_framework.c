#include "km_log.h"
#include "security_hook_framework.h"

static int RunStep(int (*step)(void))
{
	return step ? step() : 0;
}

int security_hook_init(const struct security_hook_unhook_ops *ops)
{
	int err, post;

	if (RunStep(ops->Initialize)) {
		KmLogError("Failed to initialize secuirty hooks framework");
		return -EINVAL;
	}
	err = RunStep(ops->PreHook);
	if (err) {
		KmLogError("Pre hook processing failed");
		return err;
	}
	err = RunStep(ops->Hook);
	if (err)
		KmLogError(
			"stop_machine_and_enumerate_cred_security failed with %d",
			err);
	/* Post-hook also releases what pre-hook prepared when the hook failed. */
	post = RunStep(ops->PostHook);
	return err ? err : post;
}

int security_hook_exit(const struct security_hook_unhook_ops *ops)
{
	int err = RunStep(ops->PreUnhook);

	if (err) {
		KmLogError("Pre unhook processing failed");
		return err;
	}
	err = RunStep(ops->Unhook);
	if (err)
		KmLogError("Unhook processing failed with %d", err);
	/* Post-unhook also releases what pre-unhook prepared when the unhook failed. */
	RunStep(ops->PostUnhook);
	return err;
}
