/*
 * Critical-file watches: seven paths below /etc, each followed by name (the by-name list
 * holds the current watch of every path) and by inode (the by-inode list holds the current
 * watches bound to a file). A replaced file gets a new watch; the old one lives on until its
 * last user drops it. One read-write lock guards both lists; references are atomic, and list
 * membership holds none.
 *
 * The kernel layer (kernel/file_watch_kernel.c) resolves paths and inodes, checks that the
 * caller shares the loader's root and file system, and turns the hooks into these calls.
 */
#ifndef TAVRIN_KM_SERVICEABLE_FILE_WATCH_H
#define TAVRIN_KM_SERVICEABLE_FILE_WATCH_H

#include "km_atomic.h"
#include "km_list.h"
#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Table flags. */
#define FILE_WATCH_READS 1u /* report reads (type 4) */
#define FILE_WATCH_WRITES 2u /* report writes and changes (type 3) */
#define FILE_WATCH_DIRECTORY 4u /* a rename walks its subtree */

#define FILE_WATCH_COUNT 7u
#define FILE_WATCH_TAG KM_POOL_TAG('F', 'c', 't', 'x')
/* Longest path the watches build or report, with its NUL. */
#define FILE_WATCH_PATH_SIZE 4096u

/* What a watch records of the file it is bound to. */
struct FileWatchInode {
	uint64_t Number;
	uint32_t
		Device; /* the inode's own device number: 0 for regular files */
	uint16_t Mode;
	uint32_t Uid;
	uint32_t Gid;
};

struct FileWatch {
	KmListEntry InodeLinks;
	KmListEntry NameLinks;
	const char *Path; /* the table's */
	const char *RealPath; /* the table's */
	KmAtomic ReferenceCount;
	uint32_t Flags;
	uint32_t Index; /* of the table entry */
	bool Current; /* in the by-name list */
	bool Bound; /* in the by-inode list */
	struct FileWatchInode Inode;
};

struct FileWatchOps {
	/*
	 * Writes the resolved path of the directory `path` at the start of `buffer`: 0,
	 * -ENOENT when it does not exist, another negative errno when its path cannot be built.
	 */
	int (*ResolveDirectory)(const char *path, char *buffer, size_t size);
	/*
	 * The file at `path` when it exists with a non-zero inode number; the first entry's also
	 * names its file system (*fileSystem, kept as the watches' file system).
	 */
	bool (*LookupInode)(const char *path, struct FileWatchInode *inode,
			    const void **fileSystem);
};

/*
 * Resolves every table path and makes its watch, bound when the file exists. 0, or the
 * first failure (SV_STATUS_UNSUCCESSFUL, SV_STATUS_INSUFFICIENT_RESOURCES) after undoing
 * everything.
 */
int32_t FileWatchTable_Init(const struct FileWatchOps *ops);
/* Frees every watch and the resolved paths; nobody may hold a watch any more. */
void FileWatchTable_Exit(void);
/* The file system of "/etc" recorded at init (NULL when it did not exist). */
const void *FileWatch_FileSystem(void);

/*
 * Whether an inode of this number may be watched: a lock-free look at the bound inode
 * numbers, for the hooks' fast way out on every file access.
 */
bool FileWatch_MayBeBound(uint64_t number);
/*
 * Whether a directory entry of this name may be watched (the last name of a table path), so
 * the hooks build the full path of an entry only when it can match.
 */
bool FileWatch_MayBeNamed(const char *name, size_t length);

/* Referenced watches, or NULL. */
struct FileWatch *FileWatch_GetByName(const char *realPath);
struct FileWatch *FileWatch_GetByInode(uint64_t number, uint32_t device);
void FileWatch_Put(struct FileWatch *watch);

/*
 * Replaces `watch` with a new watch of the same path, bound to `inode` or, when it is NULL,
 * unbound; drops the caller's reference on `watch`. Only a current watch is replaced: when
 * another caller replaced it first, nothing changes and NULL is returned, as when no new
 * watch can be allocated (the path is then no longer watched). Returns the new watch,
 * referenced.
 */
struct FileWatch *FileWatch_Update(struct FileWatch *watch,
				   const struct FileWatchInode *inode);

/* Attribute bits of an attribute change that the watch follows. */
#define FILE_WATCH_ATTR_MODE 1u
#define FILE_WATCH_ATTR_UID 2u
#define FILE_WATCH_ATTR_GID 4u
/* FileWatch_Update keeping the bound inode but taking what `valid` sets from `changed`. */
struct FileWatch *
FileWatch_UpdateAttributes(struct FileWatch *watch, uint32_t valid,
			   const struct FileWatchInode *changed);

/* Sends a CriticalFileMessage of `type` for the calling process when it is tracked. */
void FileWatch_Send(const struct FileWatch *watch, uint32_t type);

/*
 * A rename that moves a watched directory: every watch found below it is replaced (each
 * replacement taken from watches allocated before the walk, which must not allocate) and
 * reported once the walk is over.
 */
struct FileWatchWalk {
	struct FileWatch *Spares[FILE_WATCH_COUNT];
	struct FileWatch *Kept[FILE_WATCH_COUNT];
	uint32_t KeptCount;
};

/* Allocates the spares: 0, or SV_STATUS_INSUFFICIENT_RESOURCES with nothing held. */
int32_t FileWatchWalk_Begin(struct FileWatchWalk *walk);
/* One entry below the directory: its path, and the file it now names (NULL: none). */
void FileWatchWalk_Visit(struct FileWatchWalk *walk, const char *path,
			 const struct FileWatchInode *inode);
/* Reports the replaced watches that report writes, drops them and frees the spares left. */
void FileWatchWalk_End(struct FileWatchWalk *walk);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_FILE_WATCH_H */
