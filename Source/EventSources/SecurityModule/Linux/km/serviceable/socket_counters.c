/*
 * Maps socket system calls to counter numbers, counts attempts and successes on IPv4 and IPv6
 * sockets, and prints the totals. The recording step takes a nonzero number from either lookup and
 * adds to that counter and, on success, to its partner four higher. Numbers start at 1 so that 0
 * can mean no counter, and the arrays are indexed by number - 1. Initialisation must succeed
 * before a counter is touched, as only the teardown checks for it.
 */
#include "socket_counters.h"
#include "km_log.h"
#include "km_percpu_counter.h"
#include "serviceable_env.h"

#define AF_INET_FAMILY 2
#define AF_INET6_FAMILY 10

/* Indexed by the 64-bit system-call number. */
static const uint8_t g_SyscallCounterTypeMap[289] = {
	[42] = SOCKET_COUNTER_CONNECT, [43] = SOCKET_COUNTER_ACCEPT,
	[49] = SOCKET_COUNTER_BIND,    [50] = SOCKET_COUNTER_LISTEN,
	[288] = SOCKET_COUNTER_ACCEPT, /* accept4 */
};

/* Indexed by the socketcall sub-call of 32-bit tasks. */
static const uint8_t g_IA32SocketcallCounterTypeMap[19] = {
	[2] = SOCKET_COUNTER_BIND,    [3] = SOCKET_COUNTER_CONNECT,
	[4] = SOCKET_COUNTER_LISTEN,  [5] = SOCKET_COUNTER_ACCEPT,
	[18] = SOCKET_COUNTER_ACCEPT, /* accept4 */
};

static const char *const s_CounterNames[SOCKET_COUNTER_COUNT] = {
	"connect",
	"listen",
	"accept",
	"bind",
	"successful_connect",
	"successful_listen",
	"successful_accept",
	"successful_bind",
};

static KmPerCpuCounter s_Counters[SOCKET_COUNTER_COUNT];
static bool s_CountersReady;

int32_t PerCpuCounters_Init(void)
{
	uint32_t i;
	int error;

	for (i = 0; i < SOCKET_COUNTER_COUNT; i++) {
		error = KmPerCpuCounter_Init(&s_Counters[i]);
		if (error) {
			KmLogError(
				"percpu_counter_init failed for counter %u (%d)",
				i, error);
			/* Undoes only the counters already initialised: a failure at i = 3 destroys 2, 1 and
			   0. */
			while (i-- > 0)
				KmPerCpuCounter_Destroy(&s_Counters[i]);
			return SV_STATUS_UNSUCCESSFUL;
		}
	}
	s_CountersReady = true;
	return SV_STATUS_SUCCESS;
}

void PerCpuCounters_Exit(void)
{
	uint32_t i;

	if (!s_CountersReady)
		return;
	for (i = 0; i < SOCKET_COUNTER_COUNT; i++)
		KmPerCpuCounter_Destroy(&s_Counters[i]);
	s_CountersReady = false;
}

void PerCpuCounters_Inc(uint32_t number)
{
	KmPerCpuCounter_Add(&s_Counters[number - 1], 1);
}

uint64_t PerCpuCounters_SumPositive(uint32_t number)
{
	int64_t sum = KmPerCpuCounter_Sum(&s_Counters[number - 1]);

	return sum > 0 ? (uint64_t)sum : 0;
}

void PerCpuCounters_Clear(uint32_t number)
{
	KmPerCpuCounter_Set(&s_Counters[number - 1], 0);
}

uint32_t SocketCounters_ForSyscall(long number)
{
	/* Entries are one byte, so the table's size is its length and 288 is the last valid index.
	   Unlisted numbers below that read as 0. */
	if (number < 0 || number >= (long)sizeof(g_SyscallCounterTypeMap))
		return 0;
	return g_SyscallCounterTypeMap[number];
}

uint32_t SocketCounters_ForSocketcall(unsigned long subcall)
{
	if (subcall >= sizeof(g_IA32SocketcallCounterTypeMap))
		return 0;
	return g_IA32SocketcallCounterTypeMap[subcall];
}

void SocketCounters_Record(uint32_t counter, int family, long result)
{
	if (family != AF_INET_FAMILY && family != AF_INET6_FAMILY)
		return;
	PerCpuCounters_Inc(counter);
	/* A successful accept adds to counters 3 and 7; one that returns a negative errno adds to 3
	   alone. */
	if (result >= 0)
		PerCpuCounters_Inc(counter + SOCKET_COUNTER_SUCCESS_OFFSET);
}

static void ShowAndClear(struct KmText *output, uint32_t number)
{
	KmText_Printf(output, "%s:%llu\n", s_CounterNames[number - 1],
		      (unsigned long long)PerCpuCounters_SumPositive(number));
	PerCpuCounters_Clear(number);
}

void SocketCounters_Show(struct KmText *output)
{
	uint32_t counter;

	/* Each attempt line is followed by its success line, so the counters come out as 1, 5, 2, 6,
	   3, 7, 4, 8. */
	for (counter = SOCKET_COUNTER_CONNECT; counter <= SOCKET_COUNTER_BIND;
	     counter++) {
		ShowAndClear(output, counter);
		ShowAndClear(output, counter + SOCKET_COUNTER_SUCCESS_OFFSET);
	}
}
