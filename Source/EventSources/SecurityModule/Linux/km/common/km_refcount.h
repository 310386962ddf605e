/*
 * Reference counts of objects that the cores share between contexts (a rule set a reader of
 * a /proc file holds while a writer replaces it). They saturate, as the kernel's refcount_t
 * does: an increment from 0 (a use after free) or past the largest count, and a decrement of
 * a count already at 0, leave the count pinned at a saturated value instead of wrapping, so a
 * bug leaks the object rather than freeing it while it is in use.
 *
 * Kernel: refcount_t, which also warns once. User space: the same rules, each breach reported
 * as an environment fault (user/km_env_user.h).
 */
#ifndef TAVRIN_KM_COMMON_KM_REFCOUNT_H
#define TAVRIN_KM_COMMON_KM_REFCOUNT_H

#include "km_types.h"

#ifdef __KERNEL__
#include <linux/refcount.h>

typedef struct {
	refcount_t Count;
} KmRefCount;

static inline void KmRefCount_Set(KmRefCount *r, unsigned int value)
{
	refcount_set(&r->Count, value);
}

static inline void KmRefCount_Inc(KmRefCount *r)
{
	refcount_inc(&r->Count);
}

/* True when this was the last reference: the caller frees the object. */
static inline bool KmRefCount_DecAndTest(KmRefCount *r)
{
	return refcount_dec_and_test(&r->Count);
}
#else
typedef struct {
	int32_t Count;
} KmRefCount;

/* The value a breached count is pinned at, as the kernel's REFCOUNT_SATURATED. */
#define KM_REFCOUNT_SATURATED (INT32_MIN / 2)

#ifdef __cplusplus
extern "C" {
#endif
void KmRefCount_Set(KmRefCount *r, unsigned int value);
void KmRefCount_Inc(KmRefCount *r);
bool KmRefCount_DecAndTest(KmRefCount *r);
#ifdef __cplusplus
}
#endif
#endif

#endif /* TAVRIN_KM_COMMON_KM_REFCOUNT_H */
