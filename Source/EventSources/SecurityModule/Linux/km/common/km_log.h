/*
 * Logging for the modules and their cores: one line per call, prefixed with the module's
 * log prefix ("networkcontain_nf: ..."), newline added. The build defines KM_LOG_PREFIX
 * per module. Levels follow the kernel's: error, warning, info, debug.
 *
 * KmLogWarningRateLimited is for lines a caller can provoke at will (a refused write): each
 * call site prints at most 10 lines in 5 seconds, the kernel's own default limit.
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
#define KmLogWarningRateLimited(fmt, ...) \
	pr_warn_ratelimited(KM_LOG_PREFIX ": " fmt "\n", ##__VA_ARGS__)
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
#define KmLogWarningRateLimited(fmt, ...)                          \
	do {                                                       \
		static struct KmLogRateLimit km_rate_limit_;       \
		if (KmEnvUser_LogRateLimitAllows(&km_rate_limit_)) \
			KmLogWarning(fmt, ##__VA_ARGS__);          \
	} while (0)
#endif

#endif /* TAVRIN_KM_COMMON_KM_LOG_H */
