/*
 * The image hash cache's tables. Lock order: the global mutex (finding or creating a mount
 * node; released before the next step), a mount node's mutex (its inode buckets, LRU list
 * and count; released before an entry's mutex is taken), an entry's mutex (held by the
 * caller from get to put). The mount buckets are guarded by the spin lock alone.
 *
 * A mount node is counted by the table and by every entry held in it, so a flush that
 * unlinks it while an exec still holds one of its entries frees it at that entry's put. The
 * spin lock alone orders a flush against the lookups; the global mutex only keeps two
 * creators from making the same mount node.
 */
#include "image_hash_cache.h"

#include "km_alloc.h"
#include "km_atomic.h"
#include "km_list.h"
#include "km_lock.h"
#include "km_log.h"
#include "km_mutex.h"
#include "serviceable_env.h"

#define MOUNT_BUCKETS 16u
#define INODE_BUCKETS 256u
#define GOLDEN_RATIO_64 0x9E37FFFFFFFC0001ull

struct MountNode;

struct InodeNode {
	KmListEntry Links; /* its inode bucket */
	uint64_t Inode;
	KmListEntry Lru; /* most recent first */
	KmAtomic InUse;
	KmMutex Mutex;
	int32_t Hits;
	bool Hashed;
	struct ImageVersion Version; /* of the content hashed */
	struct CachedImageHash Hash;
	struct MountNode *Mount;
};

struct MountNode {
	KmListEntry Links; /* its mount bucket */
	uint32_t Device;
	KmAtomic References; /* the table's and one per held entry */
	KmMutex Mutex;
	uint32_t InodeCount;
	KmListEntry InodeBuckets[INODE_BUCKETS];
	KmListEntry Lru;
};

static KM_DEFINE_MUTEX(s_ImageHashCache_Mutex);
static KmSpinLock s_MountLock;
static KmListEntry s_MountBuckets[MOUNT_BUCKETS];
static uint32_t s_MountCount;
static const struct ImageHashOps *s_Ops;

void ImageHashCache_SetOps(const struct ImageHashOps *ops)
{
	s_Ops = ops;
}

static KmListEntry *MountBucket(uint32_t device)
{
	return &s_MountBuckets[(device * GOLDEN_RATIO_64) >> 60];
}

static KmListEntry *InodeBucket(struct MountNode *mount, uint64_t inode)
{
	return &mount->InodeBuckets[(inode * GOLDEN_RATIO_64) >> 56];
}

int ImageHashCache_Init(void)
{
	size_t i;

	if (s_Ops->GetCrypto())
		return SV_STATUS_UNSUCCESSFUL;
	KmSpinLock_Init(&s_MountLock);
	for (i = 0; i < MOUNT_BUCKETS; i++)
		KmList_Init(&s_MountBuckets[i]);
	s_MountCount = 0;
	return 0;
}

static void FreeInodeNode(struct InodeNode *node)
{
	KmMutex_Destroy(&node->Mutex);
	FreePool(node, IMAGE_HASH_CACHE_TAG);
}

static void PutMount(struct MountNode *mount)
{
	KmListEntry *link, *next;
	size_t i;

	if (!KmAtomic_DecAndTest(&mount->References))
		return;
	for (i = 0; i < INODE_BUCKETS; i++) {
		KM_LIST_FOR_EACH_SAFE(link, next, &mount->InodeBuckets[i]) {
			FreeInodeNode(
				KM_CONTAINER_OF(link, struct InodeNode, Links));
		}
	}
	KmMutex_Destroy(&mount->Mutex);
	FreePool(mount, IMAGE_HASH_CACHE_TAG);
}

/* Under the spin lock. */
static struct MountNode *FindMount(uint32_t device)
{
	KmListEntry *link;
	struct MountNode *mount;

	KM_LIST_FOR_EACH(link, MountBucket(device)) {
		mount = KM_CONTAINER_OF(link, struct MountNode, Links);
		if (mount->Device == device)
			return mount;
	}
	return NULL;
}

/* The mount node of `device`, created when missing, counted for the caller; or NULL. */
static struct MountNode *GetMount(uint32_t device)
{
	struct MountNode *mount;
	size_t i;

	KmMutex_Acquire(&s_ImageHashCache_Mutex);
	KmSpinLock_Acquire(&s_MountLock);
	mount = FindMount(device);
	if (mount)
		KmAtomic_Inc(&mount->References);
	KmSpinLock_Release(&s_MountLock);
	if (!mount) {
		mount = AllocatePool(KM_POOL_NONPAGED, sizeof(*mount),
				     IMAGE_HASH_CACHE_TAG);
		if (mount) {
			mount->Device = device;
			KmAtomic_Set(&mount->References, 2);
			KmMutex_Init(&mount->Mutex);
			mount->InodeCount = 0;
			for (i = 0; i < INODE_BUCKETS; i++)
				KmList_Init(&mount->InodeBuckets[i]);
			KmList_Init(&mount->Lru);
			KmSpinLock_Acquire(&s_MountLock);
			KmList_AddHead(MountBucket(device), &mount->Links);
			s_MountCount++;
			KmSpinLock_Release(&s_MountLock);
		}
	}
	KmMutex_Release(&s_ImageHashCache_Mutex);
	return mount;
}

/* Under the mount mutex. */
static struct InodeNode *FindInode(struct MountNode *mount, uint64_t inode)
{
	KmListEntry *link;
	struct InodeNode *node;

	KM_LIST_FOR_EACH(link, InodeBucket(mount, inode)) {
		node = KM_CONTAINER_OF(link, struct InodeNode, Links);
		if (node->Inode == inode)
			return node;
	}
	return NULL;
}

/*
 * A node for a new inode: the least recently used one when the mount node is full (NULL
 * when that one is in use), else a new one. Cleared whole, so nothing of the image it
 * described stays with it. Under the mount mutex.
 */
static struct InodeNode *NewInode(struct MountNode *mount)
{
	struct InodeNode *node;

	if (mount->InodeCount >= IMAGE_HASH_CACHE_MAX_INODES) {
		node = KM_CONTAINER_OF(mount->Lru.prev, struct InodeNode, Lru);
		if (KmAtomic_Read(&node->InUse))
			return NULL;
		KmList_RemoveInit(&node->Links);
		KmList_RemoveInit(&node->Lru);
		node->Hits = 0;
		node->Hashed = false;
		memset(&node->Version, 0, sizeof(node->Version));
		memset(&node->Hash, 0, sizeof(node->Hash));
		return node;
	}
	node = AllocatePool(KM_POOL_NONPAGED, sizeof(*node),
			    IMAGE_HASH_CACHE_TAG);
	if (!node)
		return NULL;
	memset(node, 0, sizeof(*node));
	KmMutex_Init(&node->Mutex);
	node->Mount = mount;
	mount->InodeCount++;
	return node;
}

static struct InodeNode *GetInode(struct MountNode *mount, uint64_t inode)
{
	struct InodeNode *node;

	KmMutex_Acquire(&mount->Mutex);
	node = FindInode(mount, inode);
	if (node) {
		if (mount->Lru.next != &node->Lru) {
			KmList_RemoveInit(&node->Lru);
			KmList_AddHead(&mount->Lru, &node->Lru);
		}
	} else {
		node = NewInode(mount);
		if (node) {
			node->Inode = inode;
			KmList_AddHead(InodeBucket(mount, inode), &node->Links);
			KmList_AddHead(&mount->Lru, &node->Lru);
		}
	}
	if (node)
		KmAtomic_Inc(&node->InUse);
	KmMutex_Release(&mount->Mutex);
	return node;
}

static void Release(struct InodeNode *node)
{
	struct MountNode *mount = node->Mount;

	KmMutex_Release(&node->Mutex);
	KmAtomic_AddReturn(&node->InUse, -1);
	PutMount(mount);
}

static bool SameVersion(const struct ImageVersion *a,
			const struct ImageVersion *b)
{
	return a->ChangeSeconds == b->ChangeSeconds &&
	       a->ChangeNanoseconds == b->ChangeNanoseconds &&
	       a->ModifySeconds == b->ModifySeconds &&
	       a->ModifyNanoseconds == b->ModifyNanoseconds &&
	       a->Size == b->Size && a->IVersion == b->IVersion;
}

/* Digests computed afresh: below every generation that can have tags, so no verdict yet. */
static int32_t Compute(const struct ImageFile *file,
		       struct CachedImageHash *hash)
{
	memset(hash, 0, sizeof(*hash));
	if (s_Ops->Compute(file->File, hash->Md5, hash->Sha256))
		return SV_STATUS_UNSUCCESSFUL;
	hash->TagGeneration = 0;
	hash->BlockReason = EXEC_BLOCK_NONE;
	return 0;
}

/* No entry to be had: the hashes go to the caller's temporary, and are not kept. */
static int32_t HashWithoutEntry(const struct ImageFile *file,
				struct ImageHashHold *hold)
{
	KmLogWarningRateLimited(
		"image hash cache: no entry for device %u inode %llu, hashed without one",
		file->Device, (unsigned long long)file->Inode);
	if (Compute(file, &hold->Temporary))
		return SV_STATUS_UNSUCCESSFUL;
	hold->Hash = &hold->Temporary;
	return 0;
}

int32_t ImageHashCache_GetImageHash(const struct ImageFile *file,
				    struct ImageHashHold *hold)
{
	struct MountNode *mount = GetMount(file->Device);
	struct InodeNode *node = mount ? GetInode(mount, file->Inode) : NULL;

	hold->Hash = NULL;
	hold->Entry = NULL;
	if (!node) {
		if (mount)
			PutMount(mount);
		return HashWithoutEntry(file, hold);
	}
	KmMutex_Acquire(&node->Mutex);
	if (node->Hashed && SameVersion(&node->Version, &file->Version)) {
		node->Hits++;
	} else {
		node->Hashed = false;
		if (Compute(file, &node->Hash)) {
			Release(node);
			return SV_STATUS_UNSUCCESSFUL;
		}
		node->Version = file->Version;
		node->Hashed = true;
		node->Hits = 1;
	}
	hold->Hash = &node->Hash;
	hold->Entry = node;
	return 0;
}

void ImageHashCache_PutImageHash(struct ImageHashHold *hold)
{
	if (hold->Entry)
		Release(hold->Entry);
	hold->Entry = NULL;
	hold->Hash = NULL;
}

/*
 * Unlinks the mount node of `device` (every one when `all`) and drops the table's count.
 * Never sleeps: the kernel frees a superblock's security data under a spin lock.
 */
static void DropMounts(bool all, uint32_t device)
{
	KmListEntry dropped, *link, *next;
	struct MountNode *mount;
	size_t i;

	KmList_Init(&dropped);
	KmSpinLock_Acquire(&s_MountLock);
	for (i = 0; i < MOUNT_BUCKETS; i++) {
		KM_LIST_FOR_EACH_SAFE(link, next, &s_MountBuckets[i]) {
			mount = KM_CONTAINER_OF(link, struct MountNode, Links);
			if (!all && mount->Device != device)
				continue;
			KmList_RemoveInit(link);
			KmList_AddTail(&dropped, link);
			s_MountCount--;
		}
	}
	KmSpinLock_Release(&s_MountLock);
	KM_LIST_FOR_EACH_SAFE(link, next, &dropped) {
		KmList_RemoveInit(link);
		PutMount(KM_CONTAINER_OF(link, struct MountNode, Links));
	}
}

void ImageHashCache_Flush(uint32_t device)
{
	DropMounts(false, device);
}

void ImageHashCache_Exit(void)
{
	DropMounts(true, 0);
	KmSpinLock_Destroy(&s_MountLock);
	s_Ops->PutCrypto();
}
