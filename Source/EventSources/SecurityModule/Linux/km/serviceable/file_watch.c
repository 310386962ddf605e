/*
 * Tracks a fixed table of paths through watch records that are not edited once linked: a change to
 * a file swaps in a fresh record, so a holder of the old one can still report what it recorded.
 * FileWatchTable_Init builds the resolved paths and first watches before any lookup; a lookup
 * takes a reference, which an update consumes and FileWatch_Put otherwise drops. Every replacement
 * goes through Swap, which decides races under the write lock. A directory walk runs as Begin,
 * Visit for each entry, then End, with its allocations made in Begin and its messages sent in End.
 */
#include "file_watch.h"

#include "kernel_messages.h"
#include "km_alloc.h"
#include "km_lock.h"
#include "km_log.h"
#include "km_task.h"
#include "qv_port.h"
#include "serviceable_env.h"
#include "tgid_context.h"

struct FileWatchTableEntry {
	const char *Path;
	const char *Name; /* its last name */
	uint32_t Flags;
	/* Built by ResolveRealPath at init and owned by the table. Watches borrow the pointer, so it
	   must outlive them. */
	char *RealPath;
};

/* The position of an entry is its identity: it indexes s_BoundNumbers and a walk's spares, and
   entry 0 must stay "/etc" because init takes the file system from it. The count must match
   FILE_WATCH_COUNT, as an entry left empty would have a NULL Path that init dereferences. */
static struct FileWatchTableEntry s_Table[FILE_WATCH_COUNT] = {
	{ "/etc", "etc", FILE_WATCH_DIRECTORY, NULL },
	{ "/etc/passwd", "passwd", FILE_WATCH_WRITES, NULL },
	{ "/etc/shadow", "shadow", FILE_WATCH_READS | FILE_WATCH_WRITES, NULL },
	{ "/etc/ld.so.preload", "ld.so.preload", FILE_WATCH_WRITES, NULL },
	{ "/etc/audit", "audit", FILE_WATCH_DIRECTORY, NULL },
	{ "/etc/audit/audit.rules", "audit.rules", FILE_WATCH_WRITES, NULL },
	{ "/etc/my.cnf", "my.cnf", FILE_WATCH_WRITES, NULL },
};

static KmRwLock s_Lock;
static KmListEntry s_ByName;
static KmListEntry s_ByInode;
static const void *s_FileSystem;
/*
 * The inode number of each table entry's current watch while it is bound, else 0: written
 * under the write lock, read without it by FileWatch_MayBeBound.
 */
static KmAtomic64 s_BoundNumbers[FILE_WATCH_COUNT];

/* Unlinked, one reference, no file; NULL when it cannot be allocated. */
static struct FileWatch *Allocate(void)
{
	struct FileWatch *watch =
		AllocatePoolAtomicContext(sizeof(*watch), FILE_WATCH_TAG);

	if (!watch)
		return NULL;
	/* Zero is meaningful here: Current and Bound start false, and an inode number of 0 marks a
	   watch that was never bound. */
	memset(watch, 0, sizeof(*watch));
	KmList_Init(&watch->InodeLinks);
	KmList_Init(&watch->NameLinks);
	KmAtomic_Set(&watch->ReferenceCount, 1);
	return watch;
}

/* Makes `watch` the current watch of table entry `index`. Write lock held. */
static void Link(struct FileWatch *watch, uint32_t index,
		 const struct FileWatchInode *inode)
{
	watch->Path = s_Table[index].Path;
	watch->RealPath = s_Table[index].RealPath;
	watch->Flags = s_Table[index].Flags;
	watch->Index = index;
	watch->Current = true;
	KmList_AddHead(&s_ByName, &watch->NameLinks);
	if (inode) {
		watch->Inode = *inode;
		watch->Bound = true;
		KmList_AddHead(&s_ByInode, &watch->InodeLinks);
		KmAtomic64_Set(&s_BoundNumbers[index], (int64_t)inode->Number);
	}
}

/* Write lock held. */
static void Unlink(struct FileWatch *watch)
{
	/* A bound watch is also current, since Link sets Bound only together with Current and both are
	   cleared here. Emptying the by-name list therefore empties the by-inode list too. */
	if (watch->Bound) {
		KmList_RemoveInit(&watch->InodeLinks);
		watch->Bound = false;
	}
	/* Only the current watch owns the slot in s_BoundNumbers. Without this test, dropping a
	   replaced watch would wipe the number of its successor. */
	if (watch->Current) {
		KmList_RemoveInit(&watch->NameLinks);
		watch->Current = false;
		KmAtomic64_Set(&s_BoundNumbers[watch->Index], 0);
	}
}

/*
 * Puts `fresh` in the place of `old` when `old` is still current (or only unlinks `old` when
 * `fresh` is NULL). Whether `old` was current; the references are the caller's.
 */
static bool Swap(struct FileWatch *old, struct FileWatch *fresh,
		 const struct FileWatchInode *inode)
{
	bool wasCurrent;

	KmRwLock_AcquireExclusive(&s_Lock);
	/* Tested under the same lock hold as the replacement, so of two callers holding the same watch
	   only one sees it current. */
	wasCurrent = old->Current;
	if (wasCurrent) {
		/* Must precede Link: both use the same s_BoundNumbers slot, and unlinking last would zero
		   the number just stored. */
		Unlink(old);
		if (fresh)
			Link(fresh, old->Index, inode);
	}
	KmRwLock_ReleaseExclusive(&s_Lock);
	return wasCurrent;
}

void FileWatch_Put(struct FileWatch *watch)
{
	bool last;

	/* Lookups add references under the shared lock, so holding it exclusively keeps a lookup from
	   finding the watch between the count reaching 0 and the decision to free. */
	KmRwLock_AcquireExclusive(&s_Lock);
	/* A count of 0 is normal for a current watch, which the lists keep alive; it is freed only
	   once it has also been replaced. */
	last = KmAtomic_AddReturn(&watch->ReferenceCount, -1) == 0 &&
	       !watch->Current;
	if (last)
		Unlink(watch);
	KmRwLock_ReleaseExclusive(&s_Lock);
	if (last)
		FreePool(watch, FILE_WATCH_TAG);
}

struct FileWatch *FileWatch_Update(struct FileWatch *watch,
				   const struct FileWatchInode *inode)
{
	/* Allocated before the lock is taken. If Swap finds that another caller was first, the unused
	   watch is freed directly, as it was never linked. */
	struct FileWatch *fresh = Allocate();

	if (!Swap(watch, fresh, inode) && fresh) {
		FreePool(fresh, FILE_WATCH_TAG);
		fresh = NULL;
	}
	FileWatch_Put(watch);
	return fresh;
}

struct FileWatch *
FileWatch_UpdateAttributes(struct FileWatch *watch, uint32_t valid,
			   const struct FileWatchInode *changed)
{
	/* Starts from a copy, so attributes not named in `valid` carry over to the new watch. */
	struct FileWatchInode inode = watch->Inode;

	if (valid & FILE_WATCH_ATTR_MODE)
		inode.Mode = changed->Mode;
	if (valid & FILE_WATCH_ATTR_UID)
		inode.Uid = changed->Uid;
	if (valid & FILE_WATCH_ATTR_GID)
		inode.Gid = changed->Gid;
	/* The recorded inode never changes; `Bound` may, under a racing replacement. */
	return FileWatch_Update(watch, inode.Number ? &inode : NULL);
}

bool FileWatch_MayBeBound(uint64_t number)
{
	uint32_t i;

	/* Unbound slots hold 0, so a query for 0 can match one; the test on return makes that false. A
	   true answer is only a hint, as the device is not compared. */
	for (i = 0; i < FILE_WATCH_COUNT; i++)
		if ((uint64_t)KmAtomic64_Read(&s_BoundNumbers[i]) == number)
			return number != 0;
	return false;
}

bool FileWatch_MayBeNamed(const char *name, size_t length)
{
	uint32_t i;

	/* Comparing lengths first bounds the memcmp, so `name` need not be NUL-terminated, and
	   "passwd-" (7) does not match "passwd" (6). */
	for (i = 0; i < FILE_WATCH_COUNT; i++)
		if (strlen(s_Table[i].Name) == length &&
		    memcmp(s_Table[i].Name, name, length) == 0)
			return true;
	return false;
}

struct FileWatch *FileWatch_GetByName(const char *realPath)
{
	struct FileWatch *found = NULL;
	KmListEntry *entry;

	KmRwLock_AcquireShared(&s_Lock);
	KM_LIST_FOR_EACH(entry, &s_ByName) {
		struct FileWatch *watch =
			KM_CONTAINER_OF(entry, struct FileWatch, NameLinks);

		if (strcmp(watch->RealPath, realPath) == 0) {
			/* Counted before the lock is released; afterwards a concurrent replacement and put
			   could free the watch. */
			KmAtomic_Inc(&watch->ReferenceCount);
			found = watch;
			break;
		}
	}
	KmRwLock_ReleaseShared(&s_Lock);
	return found;
}

struct FileWatch *FileWatch_GetByInode(uint64_t number, uint32_t device)
{
	struct FileWatch *found = NULL;
	KmListEntry *entry;

	if (!FileWatch_MayBeBound(number))
		return NULL;
	KmRwLock_AcquireShared(&s_Lock);
	KM_LIST_FOR_EACH(entry, &s_ByInode) {
		struct FileWatch *watch =
			KM_CONTAINER_OF(entry, struct FileWatch, InodeLinks);

		/* Inode numbers repeat across file systems, so the device must match as well. */
		if (watch->Inode.Number == number &&
		    watch->Inode.Device == device) {
			KmAtomic_Inc(&watch->ReferenceCount);
			found = watch;
			break;
		}
	}
	KmRwLock_ReleaseShared(&s_Lock);
	return found;
}

void FileWatch_Send(const struct FileWatch *watch, uint32_t type)
{
	struct CriticalFileMessage header;
	uint32_t tgid = (uint32_t)KmTask_CurrentTgid();
	uint32_t execId;
	size_t size;
	void *message;

	if (!TgidContextState_GetCurrentExecId(tgid, &execId))
		return;
	memset(&header, 0, sizeof(header));
	header.Type = type;
	header.Time = (uint64_t)Serviceable_KernelOps()->GetTime();
	header.ExecId = execId;
	/* Counts the NUL: "/etc/passwd" gives 11 + 1 = 12. The cap keeps the result at or below
	   FILE_WATCH_PATH_SIZE. */
	header.PathLength = strnlen(watch->Path, FILE_WATCH_PATH_SIZE - 1) + 1;
	header.Tgid = tgid;
	/* Taken from the watch, not from the file as it is now; an unbound watch reports zeros. */
	header.Mode = watch->Inode.Mode;
	header.Uid = watch->Inode.Uid;
	header.Gid = watch->Inode.Gid;
	size = CriticalFileMessage_Size(&header);
	message = AllocatePoolAtomicContext(size, KERNEL_MESSAGE_TAG);
	if (!message)
		return;
	CriticalFileMessage_Encode(message, &header, watch->Path);
	QvPortSendMessage(g_UsermodePort, message, (uint32_t)size, false,
			  &g_QvPortReserved);
	FreePool(message, KERNEL_MESSAGE_TAG);
}

/* "/etc/passwd" resolves "/etc" and appends "/passwd"; "/etc" resolves "/" and appends "etc". */
static int32_t ResolveRealPath(const struct FileWatchOps *ops,
			       struct FileWatchTableEntry *entry)
{
	/* Only the first component is resolved. For "/etc/audit/audit.rules" the slash found is at
	   offset 4, so "/etc" is resolved and "/audit/audit.rules" is appended as it stands. */
	const char *rest = strchr(entry->Path + 1, '/');
	size_t firstLength = rest ? (size_t)(rest - entry->Path) : 1;
	char *first =
		AllocatePool(KM_POOL_NONPAGED, firstLength + 1, FILE_WATCH_TAG);
	char *buffer = AllocatePool(KM_POOL_NONPAGED, FILE_WATCH_PATH_SIZE,
				    FILE_WATCH_TAG);
	/* Stands for the allocation failures, which jump to `out` without setting a status. */
	int32_t status = SV_STATUS_INSUFFICIENT_RESOURCES;
	size_t resolved, restLength;
	int error;

	if (!rest)
		rest = entry->Path + 1;
	if (!first || !buffer)
		goto out;
	memcpy(first, entry->Path, firstLength);
	first[firstLength] = '\0';
	error = ops->ResolveDirectory(first, buffer, FILE_WATCH_PATH_SIZE);
	if (error == -ENOENT) {
		KmLogError("qv_realpath: did not find path for %s",
			   entry->Path);
		status = SV_STATUS_UNSUCCESSFUL;
		goto out;
	}
	resolved = error ? 0 : strnlen(buffer, FILE_WATCH_PATH_SIZE);
	restLength = strlen(rest);
	/* Equality fails too, because the NUL needs a byte: at most 4095 characters fit. "/etc" plus
	   "/passwd" is 4 + 7 = 11, allocated as 12. */
	if (error || resolved + restLength >= FILE_WATCH_PATH_SIZE) {
		KmLogError("qv_realpath: unable to find real path for %s",
			   entry->Path);
		status = SV_STATUS_UNSUCCESSFUL;
		goto out;
	}
	entry->RealPath = AllocatePool(
		KM_POOL_NONPAGED, resolved + restLength + 1, FILE_WATCH_TAG);
	if (!entry->RealPath)
		goto out;
	memcpy(entry->RealPath, buffer, resolved);
	memcpy(entry->RealPath + resolved, rest, restLength + 1);
	status = SV_STATUS_SUCCESS;
out:
	if (buffer)
		FreePool(buffer, FILE_WATCH_TAG);
	if (first)
		FreePool(first, FILE_WATCH_TAG);
	return status;
}

int32_t FileWatchTable_Init(const struct FileWatchOps *ops)
{
	uint32_t i;

	KmRwLock_Init(&s_Lock);
	KmList_Init(&s_ByName);
	KmList_Init(&s_ByInode);
	s_FileSystem = NULL;
	for (i = 0; i < FILE_WATCH_COUNT; i++) {
		struct FileWatchInode inode;
		const void *fileSystem = NULL;
		struct FileWatch *watch;
		bool exists;
		/* Comes before Link, which copies the resolved path pointer into the watch. */
		int32_t status = ResolveRealPath(ops, &s_Table[i]);

		if (status == SV_STATUS_SUCCESS) {
			watch = Allocate();
			if (!watch)
				status = SV_STATUS_INSUFFICIENT_RESOURCES;
		}
		if (status != SV_STATUS_SUCCESS) {
			/* Also undoes the entries already set up; the lock and lists were initialized before
			   the loop, so this works even when the first entry fails. */
			FileWatchTable_Exit();
			return status;
		}
		exists = ops->LookupInode(s_Table[i].Path, &inode, &fileSystem);
		KmRwLock_AcquireExclusive(&s_Lock);
		Link(watch, i, exists ? &inode : NULL);
		KmRwLock_ReleaseExclusive(&s_Lock);
		if (exists && i == 0)
			s_FileSystem = fileSystem;
		/* Drops the reference from Allocate; being current, the watch stays in the lists with a
		   count of 0. */
		FileWatch_Put(watch);
	}
	return SV_STATUS_SUCCESS;
}

void FileWatchTable_Exit(void)
{
	uint32_t i;

	while (!KmList_IsEmpty(&s_ByName)) {
		struct FileWatch *watch = KM_CONTAINER_OF(
			s_ByName.next, struct FileWatch, NameLinks);

		/* Advances the loop by removing the list's first watch, and clears its bound number.
		   Reference counts are not consulted and no lock is taken. */
		Unlink(watch);
		FreePool(watch, FILE_WATCH_TAG);
	}
	for (i = 0; i < FILE_WATCH_COUNT; i++) {
		if (s_Table[i].RealPath)
			FreePool(s_Table[i].RealPath, FILE_WATCH_TAG);
		s_Table[i].RealPath = NULL;
	}
	s_FileSystem = NULL;
	KmRwLock_Destroy(&s_Lock);
}

const void *FileWatch_FileSystem(void)
{
	return s_FileSystem;
}

int32_t FileWatchWalk_Begin(struct FileWatchWalk *walk)
{
	uint32_t i;

	/* Lets FileWatchWalk_End clean up a partly filled walk: missing spares are NULL and nothing is
	   kept. */
	memset(walk, 0, sizeof(*walk));
	for (i = 0; i < FILE_WATCH_COUNT; i++) {
		walk->Spares[i] = Allocate();
		if (!walk->Spares[i]) {
			FileWatchWalk_End(walk);
			return SV_STATUS_INSUFFICIENT_RESOURCES;
		}
	}
	return SV_STATUS_SUCCESS;
}

void FileWatchWalk_Visit(struct FileWatchWalk *walk, const char *path,
			 const struct FileWatchInode *inode)
{
	struct FileWatch *old = FileWatch_GetByName(path);
	struct FileWatch *spare;

	if (!old)
		return;
	spare = walk->Spares[old->Index];
	/* Each spare is used once, so a path visited again in the same walk is left alone and Kept
	   cannot overflow. */
	if (spare && Swap(old, spare, inode)) {
		walk->Spares[old->Index] = NULL;
		/* The reference from FileWatch_GetByName moves into Kept and is dropped in
		   FileWatchWalk_End. */
		walk->Kept[walk->KeptCount++] = old;
		/* Current now, it is held by the lists alone. */
		FileWatch_Put(spare);
		return;
	}
	FileWatch_Put(old);
}

void FileWatchWalk_End(struct FileWatchWalk *walk)
{
	uint32_t i;

	for (i = 0; i < walk->KeptCount; i++) {
		/* A replaced watch still has its recorded mode and owner for the message. One without the
		   flag, such as "/etc/audit", is dropped silently. */
		if (walk->Kept[i]->Flags & FILE_WATCH_WRITES)
			FileWatch_Send(walk->Kept[i],
				       KERNEL_MESSAGE_FILE_WRITTEN);
		FileWatch_Put(walk->Kept[i]);
	}
	/* Spares left over were never linked or shared, so they are freed without FileWatch_Put. */
	for (i = 0; i < FILE_WATCH_COUNT; i++)
		if (walk->Spares[i])
			FreePool(walk->Spares[i], FILE_WATCH_TAG);
	memset(walk, 0, sizeof(*walk));
}
