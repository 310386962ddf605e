/*
 * Kernel side of the tagged allocation wrappers: kmalloc for ordinary and atomic blocks,
 * kvmalloc for paged ones, kvfree for all, with the module's allocation statistics.
 *
 * Sizes often come from a writer (a rule count), so no allocation warns on failure: a size
 * too large for the allocator must not reach a panic_on_warn kernel through a write. Blocks
 * made in process context are charged to the calling task's memory cgroup, as any memory a
 * process makes the kernel hold for it should be.
 */
#include <linux/slab.h>
#include <linux/mm.h>
#include <linux/atomic.h>

#include "../km_alloc.h"

static atomic_t s_Allocs;
static atomic_t s_Frees;
static atomic_t s_Failures;

static void *Counted(void *block)
{
	if (block)
		atomic_inc(&s_Allocs);
	else
		atomic_inc(&s_Failures);
	return block;
}

void *AllocatePool(unsigned int paged, size_t size, uint32_t tag)
{
	(void)tag;
	if (paged == KM_POOL_PAGED)
		return Counted(
			kvmalloc(size, GFP_KERNEL_ACCOUNT | __GFP_NOWARN));
	return Counted(kmalloc(size, GFP_KERNEL_ACCOUNT | __GFP_NOWARN));
}

void *AllocatePoolAtomicContext(size_t size, uint32_t tag)
{
	(void)tag;
	return Counted(kmalloc(size, GFP_ATOMIC | __GFP_NOWARN));
}

void FreePool(void *block, uint32_t tag)
{
	(void)tag;
	if (!block)
		return;
	atomic_inc(&s_Frees);
	kvfree(block);
}

void DebugHeapInit(void)
{
	atomic_set(&s_Allocs, 0);
	atomic_set(&s_Frees, 0);
	atomic_set(&s_Failures, 0);
}

void DebugHeapGetStats(struct DebugHeapStats *stats)
{
	stats->Allocs = atomic_read(&s_Allocs);
	stats->Frees = atomic_read(&s_Frees);
	stats->Failures = atomic_read(&s_Failures);
}
