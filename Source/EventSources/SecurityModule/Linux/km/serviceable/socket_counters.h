/*
 * Network telemetry's socket counters: eight per-CPU counters of the connect, listen, accept
 * and bind calls on IPv4 and IPv6 sockets, and of those that succeeded, fed by the
 * system-call exit probe while telemetry is on and read (and cleared) through `syscalls`.
 *
 * Counters are numbered 1 to 8: 1 connect, 2 listen, 3 accept (and accept4), 4 bind, and
 * number + 4 for the calls among them that returned 0 or more.
 */
#ifndef TAVRIN_KM_SERVICEABLE_SOCKET_COUNTERS_H
#define TAVRIN_KM_SERVICEABLE_SOCKET_COUNTERS_H

#include "km_text.h"
#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SOCKET_COUNTER_COUNT 8u
#define SOCKET_COUNTER_CONNECT 1u
#define SOCKET_COUNTER_LISTEN 2u
#define SOCKET_COUNTER_ACCEPT 3u
#define SOCKET_COUNTER_BIND 4u
#define SOCKET_COUNTER_SUCCESS_OFFSET 4u

/* The 32-bit tasks' socket multiplexer; its first argument is the sub-call. */
#define SOCKETCALL_IA32 102

/* Initialises the eight counters in order: 0, or SV_STATUS_UNSUCCESSFUL (logged). */
int32_t PerCpuCounters_Init(void);
/* Destroys the counters; nothing unless Init completed. */
void PerCpuCounters_Exit(void);
void PerCpuCounters_Inc(uint32_t number);
/* The exact sum of counter `number`; a negative sum reads as 0. */
uint64_t PerCpuCounters_SumPositive(uint32_t number);
void PerCpuCounters_Clear(uint32_t number);

/* The counter (1-4) a 64-bit system call feeds, 0 for none. */
uint32_t SocketCounters_ForSyscall(long number);
/* The counter (1-4) a 32-bit socketcall sub-call feeds, 0 for none. */
uint32_t SocketCounters_ForSocketcall(unsigned long subcall);
/* A call that feeds `counter` returned `result` on a socket of address family `family`. */
void SocketCounters_Record(uint32_t counter, int family, long result);

/* The `syscalls` text: each pair's lines with their counts since the last read; clears. */
void SocketCounters_Show(struct KmText *output);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_SOCKET_COUNTERS_H */
