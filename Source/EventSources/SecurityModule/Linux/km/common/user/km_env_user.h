/*
 * The user-space side of the environment interface: what unit tests, fuzz targets and
 * benchmarks of the module cores use to build packets, capture log lines and make
 * allocations or user copies fail on purpose. Not available inside a module.
 */
#ifndef TAVRIN_KM_COMMON_USER_KM_ENV_USER_H
#define TAVRIN_KM_COMMON_USER_KM_ENV_USER_H

#include "../km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A packet as the hooks see it: the first LinearLength bytes (from the IP header on) are
 * directly addressable, the next TailLength bytes only through a copy, like an skb's paged
 * fragments. Keep the two parts in separate allocations so that AddressSanitizer catches a
 * core reading past the linear part.
 */
struct KmPacket {
	const uint8_t *Linear;
	uint32_t LinearLength;
	const uint8_t *Tail;
	uint32_t TailLength;
	uint16_t Protocol; /* ETH_P_IP or ETH_P_IPV6, host order */
};

typedef void (*KmEnvUserLogSink)(int level, const char *line, void *context);

/* A log line of the cores (km_log.h's macros end here). */
void KmEnvUser_Log(int level, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

/* The kernel's default printk rate limit, which KmLogWarningRateLimited follows. */
#define KM_LOG_RATELIMIT_BURST 10u
#define KM_LOG_RATELIMIT_INTERVAL_NS 5000000000ull

/* The state of one rate-limited call site; zero-initialised. */
struct KmLogRateLimit {
	uint64_t Generation;
	uint64_t WindowStart;
	uint32_t Printed;
};

/* Whether the call site may print a line now; counts the line. */
bool KmEnvUser_LogRateLimitAllows(struct KmLogRateLimit *state);

/* Routes log lines (prefix included, no newline) to `sink`; NULL restores stderr. */
void KmEnvUser_SetLogSink(KmEnvUserLogSink sink, void *context);

/* Every rate-limited call site starts a fresh window: its next lines print again. */
void KmEnvUser_ResetLogRateLimits(void);

/* Whether the caller counts as holding CAP_SYS_ADMIN (KmCallerIsAdmin); true at start. */
void KmEnvUser_SetCallerIsAdmin(bool admin);

/*
 * Faults the environment finds in a core: an operation that may sleep (AllocatePool, a user
 * copy, KmRcu_Synchronize, KmCondResched, KmMutex_Acquire, KmRundown_Init/Enter/Close/Destroy,
 * KmInFlight_WaitIdle) while the thread holds a KmSpinLock or KmRwLock or is inside a KmRcu
 * read section; a release without its acquire; a KmMutex_AssertHeld the caller does not
 * hold; misuse of a KmRefCount. By default the process prints the fault and aborts, so a test
 * that provokes one fails whatever it checks; a test of the checks themselves installs a
 * handler (NULL restores the abort).
 */
typedef void (*KmEnvUserFaultHandler)(const char *fault, void *context);
void KmEnvUser_SetFaultHandler(KmEnvUserFaultHandler handler, void *context);

/* Reports a fault (as above); for the environment's own services. */
void KmEnvUser_Fault(const char *fmt, ...)
	__attribute__((format(printf, 1, 2)));

/* Reports "<operation> in atomic context (depth N)" unless the thread may sleep. */
void KmEnvUser_MightSleep(const char *operation);

/* The nth allocation from now fails (1: the next one); 0 stops failing. */
void KmEnvUser_FailNthAllocation(uint32_t nth);

/* The nth copy from or to user memory from now fails with -EFAULT; 0 stops failing. */
void KmEnvUser_FailNthUserCopy(uint32_t nth);

/*
 * Rundown protection: `hook` runs at the start of every KmRundown_TryEnter (NULL: none), so a
 * test can let the owner act between a user's look at the protected object and its entering;
 * KmEnvUser_RundownsHeld counts the rundowns the calling thread has entered and not left.
 */
void KmEnvUser_SetRundownEnterHook(void (*hook)(void *context), void *context);
int32_t KmEnvUser_RundownsHeld(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_COMMON_USER_KM_ENV_USER_H */
