/*
 * Parses a switch's written value and moves its state under the caller's mutex. Move drops the
 * mutex before returning, so until Set the state itself marks the switch as taken.
 */
#include "km_proc_switch.h"
#include "km_uaccess.h"

/* An unsigned decimal with an optional '+' and one trailing newline, as kstrtouint reads it. */
static int ParseUnsignedDecimal(const char *text, unsigned int *value)
{
	unsigned long long result = 0;
	const char *p = text;

	if (*p == '+')
		p++;
	if (*p < '0' || *p > '9')
		return -EINVAL;
	for (; *p >= '0' && *p <= '9'; p++) {
		result = result * 10 + (unsigned int)(*p - '0');
		/* Checked after each digit, so the 64-bit result cannot wrap however long the number is. */
		if (result > 0xFFFFFFFFull)
			return -ERANGE;
	}
	if (*p == '\n')
		p++;
	if (*p != '\0')
		return -EINVAL;
	*value = (unsigned int)result;
	return 0;
}

int KmProcSwitch_ParseWrite(const char KM_USER *buffer, size_t length,
			    unsigned int *value)
{
	char text[KM_PROC_SWITCH_MAX_WRITE] = { 0 };
	/* Leaves the last byte zero as terminator: an 8-byte "0000001\n" is cut to "0000001" and still
	   parses as 1. */
	size_t copy = length < sizeof(text) - 1 ? length : sizeof(text) - 1;
	unsigned int parsed;
	int error;

	if (length > KM_PROC_SWITCH_MAX_WRITE)
		return -E2BIG;
	error = KmCopyFromUser(text, buffer, copy);
	if (error)
		return error;
	error = ParseUnsignedDecimal(text, &parsed);
	if (error)
		return error;
	if (parsed > 1)
		return -EINVAL;
	*value = parsed;
	return 0;
}

int KmProcSwitch_State(KmMutex *lock, const int *state)
{
	int value;

	KmMutex_Acquire(lock);
	value = *state;
	KmMutex_Release(lock);
	return value;
}

bool KmProcSwitch_Move(KmMutex *lock, int *state, int from, int to)
{
	bool moved = false;

	KmMutex_Acquire(lock);
	/* Test and store share one hold of the mutex, so two writers racing to leave off cannot both
	   get true. */
	if (*state == from) {
		*state = to;
		moved = true;
	}
	KmMutex_Release(lock);
	return moved;
}

void KmProcSwitch_Set(KmMutex *lock, int *state, int to)
{
	KmMutex_Acquire(lock);
	*state = to;
	KmMutex_Release(lock);
}
