/*
 * The module tag tables, the system tags and the exec verdict. Add and remove calls on a
 * table are serialised by its mutex (they allocate and free); its read-write lock is held
 * for writing only while the table changes, so the exec check's readers wait for no
 * allocation.
 */
#include "process_blocking.h"

#include "km_alloc.h"
#include "km_atomic.h"
#include "km_lock.h"
#include "km_log.h"
#include "km_mutex.h"
#include "serviceable_env.h"

#define MODULE_TAG_BUCKETS 256u
#define MODULE_TAG_LOW_BITS 0xFFFFu

/* One digest with its tags. The digest bytes follow the structure, and their number is known only
   from the table's DigestSize, so an entry is meaningless without its table. */
struct ModuleTagEntry {
	KmListEntry Links;
	uint32_t Hash;
	KmListEntry Tags; /* struct ModuleTag */
	uint8_t Digest[];
};

/* Changing a list that readers can reach takes the mutex and then the exclusive lock; a lookup
   needs just one of the two. DigestSize is also the number of bytes read from a caller's digest,
   which must be at least that long. */
struct ModuleTagTable {
	KmListEntry Buckets[MODULE_TAG_BUCKETS];
	KmRwLock Lock;
	KmMutex *Mutex;
	size_t DigestSize;
};

static KM_DEFINE_MUTEX(s_Sha256Mutex);
static KM_DEFINE_MUTEX(s_Md5Mutex);
static struct ModuleTagTable s_Sha256Table = {
	.Mutex = &s_Sha256Mutex,
	.DigestSize = KERNEL_MESSAGE_SHA256_SIZE,
};
static struct ModuleTagTable s_Md5Table = {
	.Mutex = &s_Md5Mutex,
	.DigestSize = KERNEL_MESSAGE_MD5_SIZE,
};
/* Shared by both tables, so a change in either makes verdicts drawn from both stale. */
static KmAtomic s_TagGeneration;
static bool g_PreventionEnabled;
static bool s_TelemetryEnabled;
static const struct TelemetryOps *s_TelemetryOps;

void ProcessBlocking_SetTelemetryOps(const struct TelemetryOps *ops)
{
	s_TelemetryOps = ops;
}

/* Multiplies by 33 and adds each byte, modulo 2^32: the bytes 1, 2 give 1 * 33 + 2 = 35. Different
   digests can collide, so a match still needs the full comparison. */
static uint32_t DigestHash(const uint8_t *digest, size_t size)
{
	uint32_t h = 0;
	size_t i;

	for (i = 0; i < size; i++)
		h = h * 33u + digest[i];
	return h;
}

static KmListEntry *Bucket(struct ModuleTagTable *table, uint32_t h)
{
	/* The top eight bits of the 32-bit product select one of 256 buckets: h = 1 gives 0x9E, bucket
	   158. The shift by 24 and MODULE_TAG_BUCKETS must change together. */
	return &table->Buckets[(uint32_t)(h * 0x9E370001u) >> 24];
}

static void InitTable(struct ModuleTagTable *table)
{
	size_t i;

	for (i = 0; i < MODULE_TAG_BUCKETS; i++)
		KmList_Init(&table->Buckets[i]);
	KmRwLock_Init(&table->Lock);
}

void FreeTagList(KmListEntry *tags)
{
	KmListEntry *entry, *next;

	/* The safe iteration holds the next link before the current node is freed. */
	KM_LIST_FOR_EACH_SAFE(entry, next, tags) {
		KmList_RemoveInit(entry);
		FreePool(KM_CONTAINER_OF(entry, struct ModuleTag, Links),
			 MODULE_TAG_POOL_TAG);
	}
}

static void FreeEntry(struct ModuleTagEntry *entry)
{
	FreeTagList(&entry->Tags);
	FreePool(entry, MODULE_TAG_POOL_TAG);
}

static void ClearTable(struct ModuleTagTable *table)
{
	KmListEntry *entry, *next;
	size_t i;

	KmMutex_Acquire(table->Mutex);
	for (i = 0; i < MODULE_TAG_BUCKETS; i++) {
		/* The lock is taken anew for each bucket, so readers get in between buckets, while the
		   mutex keeps adds and removes out for the whole pass. */
		KmRwLock_AcquireExclusive(&table->Lock);
		KM_LIST_FOR_EACH_SAFE(entry, next, &table->Buckets[i]) {
			KmList_RemoveInit(entry);
			FreeEntry(KM_CONTAINER_OF(entry, struct ModuleTagEntry,
						  Links));
		}
		KmRwLock_ReleaseExclusive(&table->Lock);
	}
	KmMutex_Release(table->Mutex);
}

void ProcessBlocking_InitTables(void)
{
	/* The bucket heads have no static initialiser, so this must run before the first lookup or
	   add. */
	InitTable(&s_Sha256Table);
	InitTable(&s_Md5Table);
	KmAtomic_Set(&s_TagGeneration, 0);
	KM_WRITE_ONCE(g_PreventionEnabled, false);
	KM_WRITE_ONCE(s_TelemetryEnabled, false);
}

void ProcessBlocking_ClearTables(void)
{
	ClearTable(&s_Sha256Table);
	ClearTable(&s_Md5Table);
}

/* Under the table's lock (either kind) or its mutex. */
static struct ModuleTagEntry *FindEntry(struct ModuleTagTable *table,
					const uint8_t *digest, uint32_t h)
{
	KmListEntry *link;
	struct ModuleTagEntry *entry;

	KM_LIST_FOR_EACH(link, Bucket(table, h)) {
		entry = KM_CONTAINER_OF(link, struct ModuleTagEntry, Links);
		if (entry->Hash == h &&
		    !memcmp(entry->Digest, digest, table->DigestSize))
			return entry;
	}
	return NULL;
}

static bool HasTag(const KmListEntry *tags, uint64_t tag)
{
	const KmListEntry *link;

	KM_LIST_FOR_EACH(link, tags) {
		if (KM_CONTAINER_OF(link, const struct ModuleTag, Links)->Tag ==
		    tag)
			return true;
	}
	return false;
}

/* Appends the given tags the entry lacks, in their order; frees the others. */
static void MergeTags(KmListEntry *into, KmListEntry *tags)
{
	KmListEntry *link, *next;

	/* Each tag is checked against the growing target, so repeats within the given list collapse
	   too: merging 7, 5, 7 into a list holding 5 leaves 5, 7. The given list ends up empty. */
	KM_LIST_FOR_EACH_SAFE(link, next, tags) {
		KmList_RemoveInit(link);
		if (HasTag(into,
			   KM_CONTAINER_OF(link, struct ModuleTag, Links)->Tag))
			FreePool(KM_CONTAINER_OF(link, struct ModuleTag, Links),
				 MODULE_TAG_POOL_TAG);
		else
			KmList_AddTail(into, link);
	}
}

static int32_t AddTags(struct ModuleTagTable *table, const uint8_t *digest,
		       KmListEntry *tags)
{
	uint32_t h = DigestHash(digest, table->DigestSize);
	struct ModuleTagEntry *entry;

	KmMutex_Acquire(table->Mutex);
	entry = FindEntry(table, digest, h);
	if (!entry) {
		/* Allocated under the mutex alone, so readers are not held up and no second add can create
		   the same digest meanwhile. */
		entry = AllocatePool(KM_POOL_NONPAGED,
				     sizeof(*entry) + table->DigestSize,
				     MODULE_TAG_POOL_TAG);
		if (!entry) {
			KmMutex_Release(table->Mutex);
			FreeTagList(tags);
			return SV_STATUS_INSUFFICIENT_RESOURCES;
		}
		memcpy(entry->Digest, digest, table->DigestSize);
		entry->Hash = h;
		KmList_Init(&entry->Tags);
		MergeTags(&entry->Tags, tags);
		/* The new entry was filled without the lock because no reader could reach it; only linking
		   it needs exclusion. An existing entry is already visible, so the other branch merges
		   under the lock. */
		KmRwLock_AcquireExclusive(&table->Lock);
		KmList_AddHead(Bucket(table, h), &entry->Links);
	} else {
		KmRwLock_AcquireExclusive(&table->Lock);
		MergeTags(&entry->Tags, tags);
	}
	KmRwLock_ReleaseExclusive(&table->Lock);
	/* Moved after the table changed. A check that scanned the old tags has stored the old
	   generation, say 4, and rescans once it sees 5; moving it first could let old tags be cached
	   as 5. */
	KmAtomic_Inc(&s_TagGeneration);
	KmMutex_Release(table->Mutex);
	return 0;
}

static void RemoveFirstEqual(KmListEntry *from, uint64_t tag)
{
	KmListEntry *link;

	/* Plain iteration is enough because the loop is left right after the free. Merging keeps an
	   entry's tags distinct, so one removal suffices; a tag not found is ignored. */
	KM_LIST_FOR_EACH(link, from) {
		if (KM_CONTAINER_OF(link, struct ModuleTag, Links)->Tag ==
		    tag) {
			KmList_RemoveInit(link);
			FreePool(KM_CONTAINER_OF(link, struct ModuleTag, Links),
				 MODULE_TAG_POOL_TAG);
			return;
		}
	}
}

static int32_t RemoveTags(struct ModuleTagTable *table, const uint8_t *digest,
			  KmListEntry *tags)
{
	uint32_t h = DigestHash(digest, table->DigestSize);
	struct ModuleTagEntry *entry;
	KmListEntry *link;
	bool empty;

	KmMutex_Acquire(table->Mutex);
	entry = FindEntry(table, digest, h);
	/* An unknown digest changes nothing, so the generation stays, but the given list is still
	   consumed. */
	if (!entry) {
		KmMutex_Release(table->Mutex);
		FreeTagList(tags);
		return SV_STATUS_INVALID_PARAMETER;
	}
	KmRwLock_AcquireExclusive(&table->Lock);
	KM_LIST_FOR_EACH(link, tags) {
		/* Removal compares all 64 bits, unlike the verdict: removing 0x2B leaves 0x1002B in place,
		   which still blocks. */
		RemoveFirstEqual(
			&entry->Tags,
			KM_CONTAINER_OF(link, struct ModuleTag, Links)->Tag);
	}
	empty = KmList_IsEmpty(&entry->Tags);
	if (empty)
		KmList_RemoveInit(&entry->Links);
	KmRwLock_ReleaseExclusive(&table->Lock);
	/* Freed outside the lock: once unlinked, no reader can find the entry, and the mutex excludes
	   other writers. */
	if (empty)
		FreeEntry(entry);
	FreeTagList(tags);
	KmAtomic_Inc(&s_TagGeneration);
	KmMutex_Release(table->Mutex);
	return 0;
}

int32_t AddSha256ModuleTags(const uint8_t *digest, KmListEntry *tags)
{
	return AddTags(&s_Sha256Table, digest, tags);
}

int32_t RemoveSha256ModuleTags(const uint8_t *digest, KmListEntry *tags)
{
	return RemoveTags(&s_Sha256Table, digest, tags);
}

int32_t AddMd5ModuleTags(const uint8_t *digest, KmListEntry *tags)
{
	return AddTags(&s_Md5Table, digest, tags);
}

int32_t RemoveMd5ModuleTags(const uint8_t *digest, KmListEntry *tags)
{
	return RemoveTags(&s_Md5Table, digest, tags);
}

static bool HasLowBits(const KmListEntry *tags, uint32_t first, uint32_t second)
{
	const KmListEntry *link;
	uint32_t low;

	KM_LIST_FOR_EACH(link, tags) {
		low = (uint32_t)(KM_CONTAINER_OF(link, const struct ModuleTag,
						 Links)
					 ->Tag &
				 MODULE_TAG_LOW_BITS);
		if (low == first || low == second)
			return true;
	}
	return false;
}

static const char *OnOff(bool on)
{
	return on ? "enabled" : "disabled";
}

int32_t SetCurrentSystemTags(KmListEntry *tags)
{
	/* The list replaces the whole setting: a feature whose tag is missing is switched off, and an
	   empty list switches off both. Only the low 16 bits count, so 0x10032 enables prevention just
	   as 50 does. */
	bool prevention = HasLowBits(tags, SYSTEM_TAG_PREVENTION,
				     SYSTEM_TAG_PREVENTION_ALT);
	bool telemetry = HasLowBits(tags, SYSTEM_TAG_NETWORK_TELEMETRY,
				    SYSTEM_TAG_NETWORK_TELEMETRY);
	int error;

	/* Compared before the new values are stored, so only a transition is logged. */
	if (prevention != KM_READ_ONCE(g_PreventionEnabled))
		KmLogInfo("prevention is %s", OnOff(prevention));
	if (telemetry != KM_READ_ONCE(s_TelemetryEnabled))
		KmLogInfo("network telemetry is %s", OnOff(telemetry));
	KM_WRITE_ONCE(g_PreventionEnabled, prevention);
	KM_WRITE_ONCE(s_TelemetryEnabled, telemetry);
	/* Runs on every update, even when the setting did not change. A failure is only logged; the
	   stored flag stays and the call still returns 0. */
	if (s_TelemetryOps && telemetry) {
		error = s_TelemetryOps->Register();
		if (error)
			KmLogError("%s: unable to enable network telemetry: %d",
				   "SetCurrentSystemTags", error);
	} else if (s_TelemetryOps) {
		error = s_TelemetryOps->Unregister();
		if (error)
			KmLogError(
				"%s: unable to disable network telemetry: %d",
				"SetCurrentSystemTags", error);
	}
	FreeTagList(tags);
	return 0;
}

bool ProcessBlocking_PreventionEnabled(void)
{
	return KM_READ_ONCE(g_PreventionEnabled);
}

bool ProcessBlocking_TelemetryEnabled(void)
{
	return KM_READ_ONCE(s_TelemetryEnabled);
}

uint32_t ProcessBlocking_TagGeneration(void)
{
	return (uint32_t)KmAtomic_Read(&s_TagGeneration);
}

bool ProcessBlocking_GetTags(bool sha256, const uint8_t *digest, uint64_t *tags,
			     size_t capacity, size_t *count)
{
	struct ModuleTagTable *table = sha256 ? &s_Sha256Table : &s_Md5Table;
	struct ModuleTagEntry *entry;
	KmListEntry *link;

	*count = 0;
	KmRwLock_AcquireShared(&table->Lock);
	entry = FindEntry(table, digest, DigestHash(digest, table->DigestSize));
	if (entry) {
		KM_LIST_FOR_EACH(link, &entry->Tags) {
			/* Counting goes on past the capacity: three tags with room for two copy two and report
			   3, which tells the caller that the copy is cut short. */
			if (*count < capacity)
				tags[*count] =
					KM_CONTAINER_OF(link, struct ModuleTag,
							Links)
						->Tag;
			++*count;
		}
	}
	KmRwLock_ReleaseShared(&table->Lock);
	return entry != NULL;
}

/* Which of allow (bit 0) and block (bit 1) the digest's tags carry. */
static unsigned int ScanTags(struct ModuleTagTable *table,
			     const uint8_t *digest)
{
	struct ModuleTagEntry *entry;
	unsigned int found = 0;
	KmListEntry *link;
	uint32_t low;

	KmRwLock_AcquireShared(&table->Lock);
	entry = FindEntry(table, digest, DigestHash(digest, table->DigestSize));
	if (entry) {
		/* Scans to the end without stopping at a match, since a digest can carry both tags and
		   then yields 3. */
		KM_LIST_FOR_EACH(link, &entry->Tags) {
			low = (uint32_t)(KM_CONTAINER_OF(link, struct ModuleTag,
							 Links)
						 ->Tag &
					 MODULE_TAG_LOW_BITS);
			if (low == MODULE_TAG_ALLOW)
				found |= 1u;
			else if (low == MODULE_TAG_BLOCK)
				found |= 2u;
		}
	}
	KmRwLock_ReleaseShared(&table->Lock);
	return found;
}

uint16_t ProcessBlocking_CheckHashes(struct CachedImageHash *entry)
{
	/* Read before the tables are scanned, so a change during the scan leaves the cached verdict
	   older than the tables and forces a fresh one next time. */
	uint32_t generation = ProcessBlocking_TagGeneration();
	unsigned int sha256, md5;

	/* Returns without touching the cached verdict, which stays usable when prevention is switched
	   on again. */
	if (!KM_READ_ONCE(g_PreventionEnabled))
		return EXEC_BLOCK_NONE;
	if (entry->TagGeneration >= generation)
		return entry->BlockReason;
	entry->TagGeneration = generation;
	sha256 = ScanTags(&s_Sha256Table, entry->Sha256);
	md5 = ScanTags(&s_Md5Table, entry->Md5);
	/* An allow tag in either table outweighs any block: sha256 = 2 with md5 = 1 gives no block.
	   When both only block, the sha256 reason is reported. */
	if ((sha256 | md5) & 1u)
		entry->BlockReason = EXEC_BLOCK_NONE;
	else if (sha256 & 2u)
		entry->BlockReason = EXEC_BLOCK_SHA256_MODULE_TAG;
	else if (md5 & 2u)
		entry->BlockReason = EXEC_BLOCK_MD5_MODULE_TAG;
	else
		entry->BlockReason = EXEC_BLOCK_NONE;
	return entry->BlockReason;
}
