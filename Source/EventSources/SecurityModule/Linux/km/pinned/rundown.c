/*
 * Wraps one static KmRundown; each successful acquire_rundown or enter_rundown needs its own
 * release_rundown.
 */
#include "km_rundown.h"
#include "rundown.h"

static KmRundown s_Rundown;

int init_rundown(void)
{
	return KmRundown_Init(&s_Rundown);
}

void exit_rundown(void)
{
	KmRundown_Destroy(&s_Rundown);
}

bool acquire_rundown(void)
{
	return KmRundown_TryEnter(&s_Rundown);
}

void enter_rundown(void)
{
	KmRundown_Enter(&s_Rundown);
}

void release_rundown(void)
{
	KmRundown_Leave(&s_Rundown);
}

void wait_for_rundown(void)
{
	/* A caller still inside would wait for itself. */
	KmRundown_Close(&s_Rundown);
}

void reinit_rundown(void)
{
	KmRundown_Reopen(&s_Rundown);
}
