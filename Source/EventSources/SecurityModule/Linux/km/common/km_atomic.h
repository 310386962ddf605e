/*
 * Atomic counters for the module cores: reference counts and statistics. Fully ordered
 * read-modify-write operations; Read and Set are relaxed single accesses, as in the kernel.
 */
#ifndef TAVRIN_KM_COMMON_KM_ATOMIC_H
#define TAVRIN_KM_COMMON_KM_ATOMIC_H

#include "km_types.h"

#ifdef __KERNEL__
#include <linux/atomic.h>
#include <linux/compiler.h>

/* One untorn access to a word that another CPU changes without a lock. */
#define KM_READ_ONCE(x) READ_ONCE(x)
#define KM_WRITE_ONCE(x, value) WRITE_ONCE(x, value)

typedef struct {
	atomic_t Value;
} KmAtomic;

static inline void KmAtomic_Set(KmAtomic *a, int32_t v)
{
	atomic_set(&a->Value, v);
}

static inline int32_t KmAtomic_Read(const KmAtomic *a)
{
	return atomic_read(&a->Value);
}

static inline int32_t KmAtomic_AddReturn(KmAtomic *a, int32_t v)
{
	return atomic_add_return(v, &a->Value);
}
#else
#define KM_READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define KM_WRITE_ONCE(x, value) \
	__atomic_store_n(&(x), (value), __ATOMIC_RELAXED)

typedef struct {
	int32_t Value;
} KmAtomic;

static inline void KmAtomic_Set(KmAtomic *a, int32_t v)
{
	__atomic_store_n(&a->Value, v, __ATOMIC_RELAXED);
}

static inline int32_t KmAtomic_Read(const KmAtomic *a)
{
	return __atomic_load_n(&a->Value, __ATOMIC_RELAXED);
}

static inline int32_t KmAtomic_AddReturn(KmAtomic *a, int32_t v)
{
	return __atomic_add_fetch(&a->Value, v, __ATOMIC_SEQ_CST);
}
#endif

static inline void KmAtomic_Inc(KmAtomic *a)
{
	KmAtomic_AddReturn(a, 1);
}

/* True when the decrement reached zero: the caller held the last reference. */
static inline bool KmAtomic_DecAndTest(KmAtomic *a)
{
	return KmAtomic_AddReturn(a, -1) == 0;
}

#endif /* TAVRIN_KM_COMMON_KM_ATOMIC_H */
