#include "km_log.h"
#include "km_mutex.h"
#include "km_proc_switch.h"
#include "pinned_binding.h"
#include "pinned_switches.h"

static KM_DEFINE_MUTEX(s_pinned_lock);
static bool s_Pinned;
static const struct PinnedSelfOps *s_SelfOps;

static int Pin(void)
{
	int err = 0;

	KmMutex_Acquire(&s_pinned_lock);
	if (!s_Pinned) {
		if (s_SelfOps->TakeSelfReference())
			s_Pinned = true;
		else
			err = -EBUSY;
	}
	KmMutex_Release(&s_pinned_lock);
	return err;
}

static void Unpin(void)
{
	KmMutex_Acquire(&s_pinned_lock);
	if (s_Pinned) {
		s_SelfOps->DropSelfReference();
		s_Pinned = false;
	}
	KmMutex_Release(&s_pinned_lock);
}

int PinnedSwitches_Init(const struct PinnedSelfOps *ops)
{
	s_SelfOps = ops;
	if (Pin()) {
		KmLogError("error: could not take self reference to pin.");
		return -EBUSY;
	}
	return 0;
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
	return err ? err : (ssize_t)length;
}

ssize_t PinnedSwitches_WritePinned(const char KM_USER *buffer, size_t length)
{
	unsigned int value;
	int err = KmProcSwitch_ParseWrite(buffer, length, &value);

	if (err)
		return err;
	if (value)
		err = Pin();
	else
		Unpin();
	return err ? err : (ssize_t)length;
}
