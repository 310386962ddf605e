/*
 * Atomic counters for the module cores: reference counts and statistics (KmAtomic, 32 bits;
 * KmAtomic64 for counts that must not wrap, such as message ids). Fully ordered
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

/* Sets `desired` when the value is `expected`; returns the value found. */
static inline int32_t KmAtomic_CompareExchange(KmAtomic *a, int32_t expected,
					       int32_t desired)
{
	return atomic_cmpxchg(&a->Value, expected, desired);
}

typedef struct {
	atomic64_t Value;
} KmAtomic64;

static inline void KmAtomic64_Set(KmAtomic64 *a, int64_t v)
{
	atomic64_set(&a->Value, v);
}

static inline int64_t KmAtomic64_Read(const KmAtomic64 *a)
{
	return atomic64_read(&a->Value);
}

static inline int64_t KmAtomic64_AddReturn(KmAtomic64 *a, int64_t v)
{
	return atomic64_add_return(v, &a->Value);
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

static inline int32_t KmAtomic_CompareExchange(KmAtomic *a, int32_t expected,
					       int32_t desired)
{
	__atomic_compare_exchange_n(&a->Value, &expected, desired, false,
				    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return expected;
}

typedef struct {
	int64_t Value;
} KmAtomic64;

static inline void KmAtomic64_Set(KmAtomic64 *a, int64_t v)
{
	__atomic_store_n(&a->Value, v, __ATOMIC_RELAXED);
}

static inline int64_t KmAtomic64_Read(const KmAtomic64 *a)
{
	return __atomic_load_n(&a->Value, __ATOMIC_RELAXED);
}

static inline int64_t KmAtomic64_AddReturn(KmAtomic64 *a, int64_t v)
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
