/*
 * The two context tables (thread groups by tgid, exec contexts by exec id) share their shape:
 * 256 chains, each guarded by its own spin lock on its own cache line, the chain of a key
 * being the top 8 bits of key * 0x9E370001 (32-bit arithmetic); and lookup statistics kept
 * per CPU.
 */
#ifndef TAVRIN_KM_SERVICEABLE_CONTEXT_HASH_H
#define TAVRIN_KM_SERVICEABLE_CONTEXT_HASH_H

#include "km_list.h"
#include "km_lock.h"
#include "km_percpu_counter.h"
#include "km_text.h"
#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONTEXT_HASH_BUCKETS 256u

struct ContextHashLock {
	KmSpinLock Lock;
} __attribute__((aligned(64)));

struct ContextHash {
	KmListEntry Buckets[CONTEXT_HASH_BUCKETS];
	struct ContextHashLock Locks[CONTEXT_HASH_BUCKETS];
	KmPerCpuCounter Entries;
	KmPerCpuCounter Finds;
	KmPerCpuCounter Traversals;
	const char *Name; /* "task_contexts", "exec_contexts" */
	size_t KeyOffset; /* of an entry's u32 key from its chain links */
	uint32_t StepsPerFind; /* counted besides the entries visited */
};

static inline uint32_t ContextHash_Bucket(uint32_t key)
{
	return (uint32_t)(key * 0x9E370001u) >> 24;
}

/*
 * Empty chains, zero statistics, for entries whose u32 key lies `keyOffset` bytes after their
 * chain links; each lookup counts `stepsPerFind` steps besides the entries it visits.
 * 0, or -ENOMEM.
 */
int ContextHash_Init(struct ContextHash *hash, const char *name,
		     size_t keyOffset, uint32_t stepsPerFind);
void ContextHash_Destroy(struct ContextHash *hash);

static inline void ContextHash_Lock(struct ContextHash *hash, uint32_t key)
{
	KmSpinLock_Acquire(&hash->Locks[ContextHash_Bucket(key)].Lock);
}

static inline void ContextHash_Unlock(struct ContextHash *hash, uint32_t key)
{
	KmSpinLock_Release(&hash->Locks[ContextHash_Bucket(key)].Lock);
}

static inline KmListEntry *ContextHash_Chain(struct ContextHash *hash,
					     uint32_t key)
{
	return &hash->Buckets[ContextHash_Bucket(key)];
}

/* A new entry at the head of its chain (bucket lock held, or every other user excluded). */
void ContextHash_Insert(struct ContextHash *hash, uint32_t key,
			KmListEntry *links);
void ContextHash_Remove(struct ContextHash *hash, KmListEntry *links);
/* The links of the entry of `key`, or NULL (bucket lock held, or every other user excluded). */
KmListEntry *ContextHash_Find(struct ContextHash *hash, uint32_t key);
/*
 * Removes every entry and hands its links to `release`, chain by chain (under each chain's
 * lock with `takeLock`; without it only where every other user is excluded).
 */
void ContextHash_Clear(struct ContextHash *hash, bool takeLock,
		       void (*release)(KmListEntry *links));

/*
 * The statistics lines, to the log and to `output` unless NULL: what remains, the lookups,
 * the chain steps and, after any lookup, the steps per lookup.
 */
void ContextHash_Show(struct ContextHash *hash, struct KmText *output);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_CONTEXT_HASH_H */
