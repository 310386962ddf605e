/*
 * Tagged allocation for the module cores. Every block carries a four-character tag for the
 * reader of the code and of leak reports; the kernel allocators do not store it. The
 * module counts allocations, frees and failures (atomically) and logs the difference at
 * unload, which makes a leak visible in the kernel log.
 *
 * AllocatePool may sleep; hooks and other atomic contexts use AllocatePoolAtomicContext.
 * Both return NULL on failure (counted as a failure) without a kernel warning, so a size
 * taken from a writer may be passed once it is bounded; AllocatePool charges the block to the
 * calling task's memory cgroup.
 */
#ifndef TAVRIN_KM_COMMON_KM_ALLOC_H
#define TAVRIN_KM_COMMON_KM_ALLOC_H

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Tag value as written in the code: KM_POOL_TAG('N', 'f', 'r', 'E') is 0x4E667245. */
#define KM_POOL_TAG(a, b, c, d)                          \
	(((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | \
	 ((uint32_t)(c) << 8) | (uint32_t)(d))

/* Pool types of AllocatePool. */
#define KM_POOL_NONPAGED 0u /* ordinary, physically contiguous kernel memory */
#define KM_POOL_PAGED 1u /* possibly virtually contiguous; for large tables */

void *AllocatePool(unsigned int paged, size_t size, uint32_t tag);
void *AllocatePoolAtomicContext(size_t size, uint32_t tag);
/* Accepts NULL (and then counts nothing). */
void FreePool(void *block, uint32_t tag);

struct DebugHeapStats {
	int32_t Allocs;
	int32_t Frees;
	int32_t Failures;
};

/* Resets the counters; called once at module load. */
void DebugHeapInit(void);
void DebugHeapGetStats(struct DebugHeapStats *stats);
struct KmText;
/*
 * Writes the statistics to the module's log and, unless `output` is NULL, to it as well
 * (followed by an empty line). DebugHeapPrintStats writes to the log only.
 */
void DebugHeapShowStats(struct KmText *output);
void DebugHeapPrintStats(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_COMMON_KM_ALLOC_H */
