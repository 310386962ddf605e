/*
 * Clocks for the module cores: wall-clock time in nanoseconds since 1970 (time stamps in
 * kernel messages) and the raw monotonic clock in nanoseconds (intervals, ages).
 */
#ifndef TAVRIN_KM_COMMON_KM_TIME_H
#define TAVRIN_KM_COMMON_KM_TIME_H

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

uint64_t KmTime_RealNs(void);
uint64_t KmTime_MonotonicNs(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_COMMON_KM_TIME_H */
