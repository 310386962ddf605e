/*
 * Counters that many CPUs bump often and someone reads rarely (socket counts, lookup
 * statistics): each CPU adds to its own part, and a read sums the parts. Adding never takes a
 * shared cache line; the batch is so large that the parts are folded only by a read.
 *
 * Init allocates (process context, may sleep); Add may run in any context, interrupts off
 * included; Sum and Set take the counter's own lock for a moment.
 *
 * Kernel: percpu_counter. User space: one atomic 64-bit value.
 */
#ifndef TAVRIN_KM_COMMON_KM_PERCPU_COUNTER_H
#define TAVRIN_KM_COMMON_KM_PERCPU_COUNTER_H

#include "km_types.h"

/* Increments stay with their CPU until a read sums them. */
#define KM_PERCPU_COUNTER_BATCH 0x7FFFFFFF

#ifdef __KERNEL__
#include <linux/gfp.h>
#include <linux/percpu_counter.h>

typedef struct {
	struct percpu_counter Counter;
} KmPerCpuCounter;

/* 0, or -ENOMEM. */
static inline int KmPerCpuCounter_Init(KmPerCpuCounter *c)
{
	return percpu_counter_init(&c->Counter, 0, GFP_KERNEL);
}

static inline void KmPerCpuCounter_Destroy(KmPerCpuCounter *c)
{
	percpu_counter_destroy(&c->Counter);
}

static inline void KmPerCpuCounter_Add(KmPerCpuCounter *c, int64_t value)
{
	percpu_counter_add_batch(&c->Counter, value, KM_PERCPU_COUNTER_BATCH);
}

/* The exact sum of every CPU's part. */
static inline int64_t KmPerCpuCounter_Sum(KmPerCpuCounter *c)
{
	return percpu_counter_sum(&c->Counter);
}

static inline void KmPerCpuCounter_Set(KmPerCpuCounter *c, int64_t value)
{
	percpu_counter_set(&c->Counter, value);
}
#else
typedef struct {
	int64_t Value;
} KmPerCpuCounter;

static inline int KmPerCpuCounter_Init(KmPerCpuCounter *c)
{
	__atomic_store_n(&c->Value, 0, __ATOMIC_RELAXED);
	return 0;
}

static inline void KmPerCpuCounter_Destroy(KmPerCpuCounter *c)
{
	(void)c;
}

static inline void KmPerCpuCounter_Add(KmPerCpuCounter *c, int64_t value)
{
	__atomic_add_fetch(&c->Value, value, __ATOMIC_RELAXED);
}

static inline int64_t KmPerCpuCounter_Sum(KmPerCpuCounter *c)
{
	return __atomic_load_n(&c->Value, __ATOMIC_RELAXED);
}

static inline void KmPerCpuCounter_Set(KmPerCpuCounter *c, int64_t value)
{
	__atomic_store_n(&c->Value, value, __ATOMIC_RELAXED);
}
#endif

#endif /* TAVRIN_KM_COMMON_KM_PERCPU_COUNTER_H */
