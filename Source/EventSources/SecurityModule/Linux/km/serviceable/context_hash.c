/*
 * Keeps entries in hashed chains through list links embedded in the caller's objects, with per-CPU
 * counts of entries, lookups and steps. It neither allocates nor frees entries: Insert and Remove
 * link and unlink them, and Clear passes each one to a callback for disposal. Only Clear can take
 * the bucket locks itself; the other chain operations rely on the caller holding the key's lock or
 * excluding every other user.
 */
#include "context_hash.h"

int ContextHash_Init(struct ContextHash *hash, const char *name,
		     size_t keyOffset, uint32_t stepsPerFind)
{
	uint32_t i;

	for (i = 0; i < CONTEXT_HASH_BUCKETS; i++) {
		KmList_Init(&hash->Buckets[i]);
		KmSpinLock_Init(&hash->Locks[i].Lock);
	}
	hash->Name = name;
	hash->KeyOffset = keyOffset;
	hash->StepsPerFind = stepsPerFind;
	/* The labels below undo in reverse order: if Finds fails, Entries and then all the locks are
	   destroyed. */
	if (KmPerCpuCounter_Init(&hash->Entries))
		goto destroy_locks;
	if (KmPerCpuCounter_Init(&hash->Finds))
		goto destroy_entries;
	if (KmPerCpuCounter_Init(&hash->Traversals))
		goto destroy_finds;
	return 0;

destroy_finds:
	KmPerCpuCounter_Destroy(&hash->Finds);
destroy_entries:
	KmPerCpuCounter_Destroy(&hash->Entries);
destroy_locks:
	for (i = 0; i < CONTEXT_HASH_BUCKETS; i++)
		KmSpinLock_Destroy(&hash->Locks[i].Lock);
	return -ENOMEM;
}

void ContextHash_Destroy(struct ContextHash *hash)
{
	uint32_t i;

	KmPerCpuCounter_Destroy(&hash->Traversals);
	KmPerCpuCounter_Destroy(&hash->Finds);
	KmPerCpuCounter_Destroy(&hash->Entries);
	for (i = 0; i < CONTEXT_HASH_BUCKETS; i++)
		KmSpinLock_Destroy(&hash->Locks[i].Lock);
}

/* Does not look for an existing entry with the same key; a duplicate would hide the older one, as
   lookups stop at the first match from the head. */
void ContextHash_Insert(struct ContextHash *hash, uint32_t key,
			KmListEntry *links)
{
	KmList_AddHead(ContextHash_Chain(hash, key), links);
	KmPerCpuCounter_Add(&hash->Entries, 1);
}

/* The links must be in this table, because the entry count drops without a check. */
void ContextHash_Remove(struct ContextHash *hash, KmListEntry *links)
{
	KmList_RemoveInit(links);
	KmPerCpuCounter_Add(&hash->Entries, -1);
}

KmListEntry *ContextHash_Find(struct ContextHash *hash, uint32_t key)
{
	KmListEntry *chain = ContextHash_Chain(hash, key);
	KmListEntry *entry, *found = NULL;
	/* With StepsPerFind 1, a match on the third entry counts 4 steps; a miss counts the whole
	   chain. */
	uint32_t steps = hash->StepsPerFind;

	KM_LIST_FOR_EACH(entry, chain) {
		steps++;
		if (*(const uint32_t *)((const char *)entry +
					hash->KeyOffset) == key) {
			found = entry;
			break;
		}
	}
	KmPerCpuCounter_Add(&hash->Finds, 1);
	KmPerCpuCounter_Add(&hash->Traversals, steps);
	return found;
}

void ContextHash_Clear(struct ContextHash *hash, bool takeLock,
		       void (*release)(KmListEntry *links))
{
	uint32_t bucket;

	for (bucket = 0; bucket < CONTEXT_HASH_BUCKETS; bucket++) {
		KmListEntry *entry, *next;

		if (takeLock)
			KmSpinLock_Acquire(&hash->Locks[bucket].Lock);
		/* The next link is saved before `release` may free the entry. */
		KM_LIST_FOR_EACH_SAFE(entry, next, &hash->Buckets[bucket]) {
			ContextHash_Remove(hash, entry);
			/* With `takeLock` this runs under the bucket's spin lock, so `release` must not sleep
			   or take that lock. */
			release(entry);
		}
		if (takeLock)
			KmSpinLock_Release(&hash->Locks[bucket].Lock);
	}
}

void ContextHash_Show(struct ContextHash *hash, struct KmText *output)
{
	long long finds = KmPerCpuCounter_Sum(&hash->Finds);
	long long traversals = KmPerCpuCounter_Sum(&hash->Traversals);

	KmReport(output, "Remaining %s", hash->Name);
	KmReport(output, "%lld %s remain",
		 (long long)KmPerCpuCounter_Sum(&hash->Entries), hash->Name);
	KmReport(output, "num_finds:             %lld", finds);
	KmReport(output, "num_bucket_traversals: %lld", traversals);
	/* Avoids dividing by zero before the first lookup; the average is truncated, so 7 steps over 2
	   lookups print 3. */
	if (finds > 0)
		KmReport(output, "traversals / find:     %lld",
			 traversals / finds);
}
