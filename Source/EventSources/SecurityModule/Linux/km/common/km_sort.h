/*
 * In-place sort of an array for the cores (building a table from a written rule set): the
 * kernel's own sort() in a module (a heapsort: no recursion, no allocation), the C library's
 * qsort in user space. Not stable: give the compare function a tie-breaker when order among
 * equal keys matters. May take long for large arrays: call it in process context.
 */
#ifndef TAVRIN_KM_COMMON_KM_SORT_H
#define TAVRIN_KM_COMMON_KM_SORT_H

#include "km_types.h"

/* <0, 0 or >0 as `a` sorts before, with or after `b`. */
typedef int (*KmSortCompare)(const void *a, const void *b);

#ifdef __KERNEL__
#include <linux/sort.h>

static inline void KmSort(void *base, size_t count, size_t size,
			  KmSortCompare compare)
{
	sort(base, count, size, compare, NULL);
}
#else
#include <stdlib.h>

static inline void KmSort(void *base, size_t count, size_t size,
			  KmSortCompare compare)
{
	qsort(base, count, size, compare);
}
#endif

#endif /* TAVRIN_KM_COMMON_KM_SORT_H */
