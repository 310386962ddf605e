/*
 * Turns switch writes into state changes: a nonzero value binds or pins, zero unbinds or unpins.
 * Pin and Unpin move s_Pinned, the self reference and the hooks together under s_pinned_lock, so a
 * reader never sees a half-done change. PinnedSwitches_Init must come first, as it stores the
 * table both call through.
 */
#include "km_log.h"
#include "km_mutex.h"
#include "km_proc_switch.h"
#include "pinned_binding.h"
#include "pinned_switches.h"

/* Pinned: the self reference is held and the hooks are installed. */
static KM_DEFINE_MUTEX(s_pinned_lock);
static bool s_Pinned;
static const struct PinnedSelfOps *s_SelfOps;

static int Pin(void)
{
	int err = 0;

	KmMutex_Acquire(&s_pinned_lock);
	if (s_Pinned)
		goto unlock;
	/* Taken before the hooks go in, so that none is installed while the module could still be
	   removed. */
	if (!s_SelfOps->TakeSelfReference()) {
		KmLogError("error: could not take self reference to pin.");
		err = -EBUSY;
		goto unlock;
	}
	err = s_SelfOps->InstallHooks();
	if (err) {
		s_SelfOps->DropSelfReference();
		goto unlock;
	}
	s_Pinned = true;
unlock:
	KmMutex_Release(&s_pinned_lock);
	return err;
}

/* 0, or the hooks' removal error: the module then stays pinned, hooks and all. */
static int Unpin(void)
{
	int err = 0;

	KmMutex_Acquire(&s_pinned_lock);
	if (s_Pinned) {
		/* Reverses Pin's order; the reference goes last, and only once the hooks are out. */
		err = s_SelfOps->RemoveHooks();
		if (err) {
			KmLogError(
				"could not remove the security hooks (%d): the module stays pinned",
				err);
		} else {
			s_SelfOps->DropSelfReference();
			s_Pinned = false;
		}
	}
	KmMutex_Release(&s_pinned_lock);
	return err;
}

int PinnedSwitches_Init(const struct PinnedSelfOps *ops)
{
	s_SelfOps = ops;
	return Pin();
}

void PinnedSwitches_Exit(void)
{
	Unpin();
}

int PinnedSwitches_ReadPinned(void)
{
	bool pinned;

	KmMutex_Acquire(&s_pinned_lock);
	pinned = s_Pinned;
	KmMutex_Release(&s_pinned_lock);
	return pinned;
}

ssize_t PinnedSwitches_WriteEnable(const char KM_USER *buffer, size_t length)
{
	unsigned int value;
	int err = KmProcSwitch_ParseWrite(buffer, length, &value);

	if (!err)
		err = value ? load_serviceable_symbols() :
			      unload_serviceable_symbols();
	/* Success reports the whole length, as 0 would mean nothing was consumed: an accepted 2-byte
	   write returns 2. */
	return err ? err : (ssize_t)length;
}

ssize_t PinnedSwitches_WritePinned(const char KM_USER *buffer, size_t length)
{
	unsigned int value;
	int err = KmProcSwitch_ParseWrite(buffer, length, &value);

	if (err)
		return err;
	err = value ? Pin() : Unpin();
	return err ? err : (ssize_t)length;
}
