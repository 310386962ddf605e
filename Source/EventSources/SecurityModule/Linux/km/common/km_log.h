/*
 * Logging for the modules and their cores: one line per call, prefixed with the module's
 * log prefix ("networkcontain_nf: ..."), newline added. The build defines KM_LOG_PREFIX
 * per module. Levels follow the kernel's: error, warning, info, debug.
 *
 * The Raw forms put the format right behind the prefix, for lines that carry more than a
 * bare prefix ("pinned_lsm[%d]: ...").
 *
 * The RateLimited forms are for lines a caller can provoke at will (a refused write, a
 * failure a writer can repeat): each call site prints at most 10 lines in 5 seconds, the
 * kernel's own default limit, in user space as in the kernel.
 *
 * Kernel: printk at the matching level. User space: a sink the tests can capture
 * (KmEnvUser_SetLogSink in user/km_env_user.h), stderr otherwise.
 */
#ifndef TAVRIN_KM_COMMON_KM_LOG_H
#define TAVRIN_KM_COMMON_KM_LOG_H

#include "km_types.h"

#ifndef KM_LOG_PREFIX
#error "KM_LOG_PREFIX must name the module's log prefix"
#endif

#define KM_LOG_ERROR 3
#define KM_LOG_WARNING 4
#define KM_LOG_INFO 6
#define KM_LOG_DEBUG 7

#ifdef __KERNEL__
#include <linux/printk.h>

#define KmLogError(fmt, ...) pr_err(KM_LOG_PREFIX ": " fmt "\n", ##__VA_ARGS__)
#define KmLogWarning(fmt, ...) \
	pr_warn(KM_LOG_PREFIX ": " fmt "\n", ##__VA_ARGS__)
#define KmLogInfo(fmt, ...) pr_info(KM_LOG_PREFIX ": " fmt "\n", ##__VA_ARGS__)
#define KmLogDebug(fmt, ...) \
	pr_debug(KM_LOG_PREFIX ": " fmt "\n", ##__VA_ARGS__)
#define KmLogErrorRaw(fmt, ...) pr_err(KM_LOG_PREFIX fmt "\n", ##__VA_ARGS__)
#define KmLogInfoRaw(fmt, ...) pr_info(KM_LOG_PREFIX fmt "\n", ##__VA_ARGS__)
#define KmLogWarningRateLimited(fmt, ...) \
	pr_warn_ratelimited(KM_LOG_PREFIX ": " fmt "\n", ##__VA_ARGS__)
#define KmLogErrorRateLimited(fmt, ...) \
	pr_err_ratelimited(KM_LOG_PREFIX ": " fmt "\n", ##__VA_ARGS__)
#define KmLogErrorRawRateLimited(fmt, ...) \
	pr_err_ratelimited(KM_LOG_PREFIX fmt "\n", ##__VA_ARGS__)
#else
#include "user/km_env_user.h"

#define KmLogError(fmt, ...) \
	KmEnvUser_Log(KM_LOG_ERROR, KM_LOG_PREFIX ": " fmt, ##__VA_ARGS__)
#define KmLogWarning(fmt, ...) \
	KmEnvUser_Log(KM_LOG_WARNING, KM_LOG_PREFIX ": " fmt, ##__VA_ARGS__)
#define KmLogInfo(fmt, ...) \
	KmEnvUser_Log(KM_LOG_INFO, KM_LOG_PREFIX ": " fmt, ##__VA_ARGS__)
#define KmLogDebug(fmt, ...) \
	KmEnvUser_Log(KM_LOG_DEBUG, KM_LOG_PREFIX ": " fmt, ##__VA_ARGS__)
#define KmLogErrorRaw(fmt, ...) \
	KmEnvUser_Log(KM_LOG_ERROR, KM_LOG_PREFIX fmt, ##__VA_ARGS__)
#define KmLogInfoRaw(fmt, ...) \
	KmEnvUser_Log(KM_LOG_INFO, KM_LOG_PREFIX fmt, ##__VA_ARGS__)

/* `log` (one of the forms above) at most as often as the call site's rate limit allows. */
#define KM_LOG_RATE_LIMITED(log, fmt, ...)                         \
	do {                                                       \
		static struct KmLogRateLimit km_rate_limit_;       \
		if (KmEnvUser_LogRateLimitAllows(&km_rate_limit_)) \
			log(fmt, ##__VA_ARGS__);                   \
	} while (0)

#define KmLogWarningRateLimited(fmt, ...) \
	KM_LOG_RATE_LIMITED(KmLogWarning, fmt, ##__VA_ARGS__)
#define KmLogErrorRateLimited(fmt, ...) \
	KM_LOG_RATE_LIMITED(KmLogError, fmt, ##__VA_ARGS__)
#define KmLogErrorRawRateLimited(fmt, ...) \
	KM_LOG_RATE_LIMITED(KmLogErrorRaw, fmt, ##__VA_ARGS__)
#endif

#endif /* TAVRIN_KM_COMMON_KM_LOG_H */
