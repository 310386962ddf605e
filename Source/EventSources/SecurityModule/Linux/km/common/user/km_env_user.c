/*
 * User-space implementation of the environment interface, for running the module cores
 * under gtest, the sanitizers, fuzzers and benchmarks.
 */
#define _GNU_SOURCE
#include "../km_alloc.h"
#include "../km_lock.h"
#include "../km_rcu.h"
#include "../km_refcount.h"
#include "../km_sched.h"
#include "../km_time.h"
#include "../km_uaccess.h"
#include "../km_packet.h"
#include "../km_privilege.h"
#include "km_env_user.h"

#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Log */

static KmEnvUserLogSink g_LogSink;
static void *g_LogContext;

void KmEnvUser_SetLogSink(KmEnvUserLogSink sink, void *context)
{
	g_LogSink = sink;
	g_LogContext = context;
}

void KmEnvUser_Log(int level, const char *fmt, ...)
{
	char line[512];
	va_list args;

	va_start(args, fmt);
	vsnprintf(line, sizeof(line), fmt, args);
	va_end(args);
	if (g_LogSink)
		g_LogSink(level, line, g_LogContext);
	else
		fprintf(stderr, "<%d>%s\n", level, line);
}

/*
 * Faults: what the kernel would answer with a warning (or worse) is reported to the handler;
 * without one the process stops at once, so no test can pass over such a fault.
 */

static KmEnvUserFaultHandler g_FaultHandler;
static void *g_FaultContext;

void KmEnvUser_SetFaultHandler(KmEnvUserFaultHandler handler, void *context)
{
	g_FaultHandler = handler;
	g_FaultContext = context;
}

void KmEnvUser_Fault(const char *fmt, ...)
{
	char text[256];
	va_list args;

	va_start(args, fmt);
	vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	if (g_FaultHandler) {
		g_FaultHandler(text, g_FaultContext);
		return;
	}
	fprintf(stderr, "km environment fault: %s\n", text);
	abort();
}

/*
 * Atomic context: each thread counts the spin and read-write locks it holds and the read
 * sections it is in. An operation that may sleep checks the count is zero.
 */

static __thread unsigned int t_AtomicDepth;

static void EnterAtomic(void)
{
	t_AtomicDepth++;
}

static void LeaveAtomic(const char *what)
{
	if (t_AtomicDepth == 0) {
		KmEnvUser_Fault("%s without a matching acquire", what);
		return;
	}
	t_AtomicDepth--;
}

void KmEnvUser_MightSleep(const char *operation)
{
	if (t_AtomicDepth != 0)
		KmEnvUser_Fault("%s in atomic context (depth %u)", operation,
				t_AtomicDepth);
}

void KmCondResched(void)
{
	KmEnvUser_MightSleep("reschedule point");
}

/*
 * Rate limits: a window per call site, restarted when it is older than the interval or
 * older than the last KmEnvUser_ResetLogRateLimits (a generation number, so tests start
 * with every call site's budget whole).
 */

static pthread_mutex_t g_RateLimitLock = PTHREAD_MUTEX_INITIALIZER;
static uint64_t g_RateLimitGeneration = 1;

bool KmEnvUser_LogRateLimitAllows(struct KmLogRateLimit *state)
{
	uint64_t now = KmTime_MonotonicNs();
	bool allowed;

	pthread_mutex_lock(&g_RateLimitLock);
	if (state->Generation != g_RateLimitGeneration ||
	    now - state->WindowStart >= KM_LOG_RATELIMIT_INTERVAL_NS) {
		state->Generation = g_RateLimitGeneration;
		state->WindowStart = now;
		state->Printed = 0;
	}
	allowed = state->Printed < KM_LOG_RATELIMIT_BURST;
	if (allowed)
		state->Printed++;
	pthread_mutex_unlock(&g_RateLimitLock);
	return allowed;
}

void KmEnvUser_ResetLogRateLimits(void)
{
	pthread_mutex_lock(&g_RateLimitLock);
	g_RateLimitGeneration++;
	pthread_mutex_unlock(&g_RateLimitLock);
}

/* Privilege: the tests decide. */

static bool g_CallerIsAdmin = true;

void KmEnvUser_SetCallerIsAdmin(bool admin)
{
	__atomic_store_n(&g_CallerIsAdmin, admin, __ATOMIC_SEQ_CST);
}

bool KmCallerIsAdmin(void)
{
	return __atomic_load_n(&g_CallerIsAdmin, __ATOMIC_SEQ_CST);
}

/* Failure injection: a countdown per kind; the call that brings it from 1 to 0 fails. */

static uint32_t g_AllocationCountdown;
static uint32_t g_UserCopyCountdown;

void KmEnvUser_FailNthAllocation(uint32_t nth)
{
	__atomic_store_n(&g_AllocationCountdown, nth, __ATOMIC_SEQ_CST);
}

void KmEnvUser_FailNthUserCopy(uint32_t nth)
{
	__atomic_store_n(&g_UserCopyCountdown, nth, __ATOMIC_SEQ_CST);
}

static bool CountdownFires(uint32_t *countdown)
{
	uint32_t value = __atomic_load_n(countdown, __ATOMIC_SEQ_CST);

	while (value != 0) {
		if (__atomic_compare_exchange_n(countdown, &value, value - 1,
						false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			return value == 1;
	}
	return false;
}

/* Allocation */

static struct DebugHeapStats g_HeapStats;

static void *CountedAllocation(size_t size)
{
	void *block = NULL;

	if (!CountdownFires(&g_AllocationCountdown))
		block = malloc(size ? size : 1);
	if (block)
		__atomic_add_fetch(&g_HeapStats.Allocs, 1, __ATOMIC_RELAXED);
	else
		__atomic_add_fetch(&g_HeapStats.Failures, 1, __ATOMIC_RELAXED);
	return block;
}

void *AllocatePool(unsigned int paged, size_t size, uint32_t tag)
{
	(void)paged;
	(void)tag;
	KmEnvUser_MightSleep("sleeping allocation");
	return CountedAllocation(size);
}

void *AllocatePoolAtomicContext(size_t size, uint32_t tag)
{
	(void)tag;
	return CountedAllocation(size);
}

void FreePool(void *block, uint32_t tag)
{
	(void)tag;
	if (!block)
		return;
	__atomic_add_fetch(&g_HeapStats.Frees, 1, __ATOMIC_RELAXED);
	free(block);
}

void DebugHeapInit(void)
{
	__atomic_store_n(&g_HeapStats.Allocs, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&g_HeapStats.Frees, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&g_HeapStats.Failures, 0, __ATOMIC_RELAXED);
}

void DebugHeapGetStats(struct DebugHeapStats *stats)
{
	stats->Allocs = __atomic_load_n(&g_HeapStats.Allocs, __ATOMIC_RELAXED);
	stats->Frees = __atomic_load_n(&g_HeapStats.Frees, __ATOMIC_RELAXED);
	stats->Failures =
		__atomic_load_n(&g_HeapStats.Failures, __ATOMIC_RELAXED);
}

/* Reference counts: the kernel's refcount_t rules, breaches reported as faults. */

static void Saturate(KmRefCount *r, const char *breach)
{
	__atomic_store_n(&r->Count, KM_REFCOUNT_SATURATED, __ATOMIC_RELAXED);
	KmEnvUser_Fault("reference count %s", breach);
}

void KmRefCount_Set(KmRefCount *r, unsigned int value)
{
	__atomic_store_n(&r->Count, (int32_t)value, __ATOMIC_RELAXED);
}

void KmRefCount_Inc(KmRefCount *r)
{
	int32_t old = __atomic_fetch_add(&r->Count, 1, __ATOMIC_RELAXED);

	if (old == 0)
		Saturate(r, "increment on 0; use after free");
	else if (old < 0 || old == INT32_MAX)
		Saturate(r, "saturated; leaking memory");
}

bool KmRefCount_DecAndTest(KmRefCount *r)
{
	/* Acquire too: the freeing caller sees every write made under the other references. */
	int32_t old = __atomic_fetch_sub(&r->Count, 1, __ATOMIC_ACQ_REL);

	if (old == 1)
		return true;
	if (old <= 0)
		Saturate(r, "decrement hit 0 or went below; use after free");
	return false;
}

/* Locks */

void KmSpinLock_Init(KmSpinLock *l)
{
	pthread_mutex_init(&l->Lock, NULL);
}

void KmSpinLock_Acquire(KmSpinLock *l)
{
	pthread_mutex_lock(&l->Lock);
	EnterAtomic();
}

void KmSpinLock_Release(KmSpinLock *l)
{
	LeaveAtomic("spin lock release");
	pthread_mutex_unlock(&l->Lock);
}

void KmSpinLock_Destroy(KmSpinLock *l)
{
	pthread_mutex_destroy(&l->Lock);
}

void KmRwLock_Init(KmRwLock *l)
{
	pthread_rwlock_init(&l->Lock, NULL);
}

void KmRwLock_AcquireShared(KmRwLock *l)
{
	pthread_rwlock_rdlock(&l->Lock);
	EnterAtomic();
}

void KmRwLock_ReleaseShared(KmRwLock *l)
{
	LeaveAtomic("read lock release");
	pthread_rwlock_unlock(&l->Lock);
}

void KmRwLock_AcquireExclusive(KmRwLock *l)
{
	pthread_rwlock_wrlock(&l->Lock);
	EnterAtomic();
}

void KmRwLock_ReleaseExclusive(KmRwLock *l)
{
	LeaveAtomic("write lock release");
	pthread_rwlock_unlock(&l->Lock);
}

void KmRwLock_Destroy(KmRwLock *l)
{
	pthread_rwlock_destroy(&l->Lock);
}

/*
 * Read sections. Each thread owns one cache line with a sequence number that is odd while
 * the thread is inside a read section; the reader writes only its own line. The writer
 * publishes its pointer and then, for every registered thread, either sees the sequence
 * even (the thread is outside and any later section sees the new pointer: the publish and
 * the reader's increment are both sequentially consistent) or waits until it changes (the
 * section it saw has ended). The acquire loads pair with the readers' release at the end
 * of their sections, so freeing the old object afterwards is ordered after their reads.
 */

struct ReaderSlot {
	uint64_t Sequence;
	struct ReaderSlot *Next;
} __attribute__((aligned(64)));

static pthread_mutex_t g_ReadersLock = PTHREAD_MUTEX_INITIALIZER;
static struct ReaderSlot *g_Readers;
static pthread_once_t g_ReadersOnce = PTHREAD_ONCE_INIT;
static pthread_key_t g_ReaderKey;
static __thread struct ReaderSlot *t_Slot;
static __thread unsigned int t_Depth;

static void ReaderSlotRelease(void *value)
{
	struct ReaderSlot *slot = value;
	struct ReaderSlot **link;

	pthread_mutex_lock(&g_ReadersLock);
	for (link = &g_Readers; *link; link = &(*link)->Next) {
		if (*link == slot) {
			*link = slot->Next;
			break;
		}
	}
	pthread_mutex_unlock(&g_ReadersLock);
	free(slot);
}

static void ReaderKeyCreate(void)
{
	pthread_key_create(&g_ReaderKey, ReaderSlotRelease);
}

static struct ReaderSlot *ThisThreadSlot(void)
{
	struct ReaderSlot *slot = t_Slot;

	if (slot)
		return slot;
	pthread_once(&g_ReadersOnce, ReaderKeyCreate);
	if (posix_memalign((void **)&slot, 64, sizeof(*slot)) != 0)
		abort(); /* test infrastructure: no way to run a reader */
	slot->Sequence = 0;
	pthread_mutex_lock(&g_ReadersLock);
	slot->Next = g_Readers;
	g_Readers = slot;
	pthread_mutex_unlock(&g_ReadersLock);
	pthread_setspecific(g_ReaderKey, slot);
	t_Slot = slot;
	return slot;
}

void KmRcu_ReadLock(void)
{
	EnterAtomic();
	if (t_Depth++ == 0)
		__atomic_add_fetch(&ThisThreadSlot()->Sequence, 1,
				   __ATOMIC_SEQ_CST);
}

void KmRcu_ReadUnlock(void)
{
	LeaveAtomic("read section end");
	if (--t_Depth == 0)
		__atomic_add_fetch(&t_Slot->Sequence, 1, __ATOMIC_RELEASE);
}

void KmRcu_Synchronize(void)
{
	struct ReaderSlot *slot;

	KmEnvUser_MightSleep("grace-period wait");
	/*
	 * No fence needed: the writer's KM_RCU_ASSIGN_POINTER store, the
	 * reader's entry increment, its dereference and the loads below are
	 * all sequentially consistent, so either this scan sees the reader
	 * inside its section or the reader sees the new pointer.
	 */
	pthread_mutex_lock(&g_ReadersLock);
	for (slot = g_Readers; slot; slot = slot->Next) {
		uint64_t seen =
			__atomic_load_n(&slot->Sequence, __ATOMIC_SEQ_CST);

		if (!(seen & 1))
			continue;
		while (__atomic_load_n(&slot->Sequence, __ATOMIC_ACQUIRE) ==
		       seen)
			sched_yield();
	}
	pthread_mutex_unlock(&g_ReadersLock);
}

/* Time */

static uint64_t ClockNs(clockid_t clock)
{
	struct timespec now;

	clock_gettime(clock, &now);
	return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

uint64_t KmTime_RealNs(void)
{
	return ClockNs(CLOCK_REALTIME);
}

uint64_t KmTime_MonotonicNs(void)
{
	return ClockNs(CLOCK_MONOTONIC_RAW);
}

/* User memory: plain copies, failing on request. */

int KmCopyFromUser(void *to, const void *from, size_t length)
{
	KmEnvUser_MightSleep("user copy");
	if (CountdownFires(&g_UserCopyCountdown))
		return -EFAULT;
	memcpy(to, from, length);
	return 0;
}

int KmCopyToUser(void *to, const void *from, size_t length)
{
	KmEnvUser_MightSleep("user copy");
	if (CountdownFires(&g_UserCopyCountdown))
		return -EFAULT;
	memcpy(to, from, length);
	return 0;
}

/* Packets */

const void *KmPacket_HeaderPointer(const struct KmPacket *packet,
				   uint32_t offset, uint32_t length,
				   void *buffer)
{
	uint64_t end = (uint64_t)offset + length;
	uint8_t *out = buffer;
	uint32_t fromLinear = 0;

	if (end <= packet->LinearLength)
		return packet->Linear + offset;
	if (end > (uint64_t)packet->LinearLength + packet->TailLength)
		return NULL;
	if (offset < packet->LinearLength) {
		fromLinear = packet->LinearLength - offset;
		memcpy(out, packet->Linear + offset, fromLinear);
		offset = packet->LinearLength;
	}
	memcpy(out + fromLinear, packet->Tail + (offset - packet->LinearLength),
	       length - fromLinear);
	return buffer;
}

uint16_t KmPacket_Protocol(const struct KmPacket *packet)
{
	return packet->Protocol;
}
