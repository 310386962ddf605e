/*
 * The critical-file watches in the kernel: the hooks the pinned module forwards for writes,
 * attribute changes, opens, links, unlinks and renames, turned into watch lookups,
 * replacements and CriticalFileMessages. No hook ever refuses an operation.
 *
 * Only callers whose root is the loader's root directory and who act on the file system
 * holding /etc are watched: a chroot or a container with a root of its own sees other files
 * under the same names. The root is compared as a directory (its dentry, which also names its
 * file system), not as a mount: another mount namespace (unshare -m, a service with a private
 * /tmp, a container sharing the root file system) has mounts of its own over the same
 * directories, and writes /etc/passwd all the same. Likewise a watched file is found by its
 * inode, or by its path within its file system, through whichever mount it was reached.
 */
#include <linux/dcache.h>
#include <linux/err.h>
#include <linux/export.h>
#include <linux/fs.h>
#include <linux/fs_struct.h>
#include <linux/namei.h>
#include <linux/path.h>
#include <linux/sched.h>

#include "kernel_message.h"
#include "km_alloc.h"
#include "kernel/km_qvkal.h"
#include "kernel/km_serviceable_entry_points.h"
#include "../file_watch.h"
#include "../serviceable_env.h"
#include "serviceable_kernel.h"

/*
 * The root directory of the task that loaded the module; the mount is held only to keep its
 * file system, and is never compared.
 */
static struct path s_Root;

static void DescribeInode(const struct inode *inode,
			  struct FileWatchInode *watched)
{
	watched->Number = inode->i_ino;
	watched->Device = (uint32_t)inode->i_rdev;
	watched->Mode = inode->i_mode;
	watched->Uid = __kuid_val(inode->i_uid);
	watched->Gid = __kgid_val(inode->i_gid);
}

static int ResolveDirectory(const char *name, char *buffer, size_t size)
{
	struct path path;
	char *resolved;
	int error = kern_path(name, LOOKUP_FOLLOW, &path);

	if (error)
		return error;
	resolved = d_path(&path, buffer, (int)size);
	path_put(&path);
	if (IS_ERR(resolved))
		return (int)PTR_ERR(resolved);
	memmove(buffer, resolved, strlen(resolved) + 1);
	return 0;
}

static bool LookupInode(const char *name, struct FileWatchInode *watched,
			const void **fileSystem)
{
	struct inode *inode;
	struct path path;
	bool found = false;

	if (kern_path(name, LOOKUP_FOLLOW, &path))
		return false;
	inode = d_backing_inode(path.dentry);
	if (inode && inode->i_ino) {
		DescribeInode(inode, watched);
		*fileSystem = inode->i_sb;
		found = true;
	}
	path_put(&path);
	return found;
}

static const struct FileWatchOps s_FileWatchOps = {
	ResolveDirectory,
	LookupInode,
};

int FileWatch_Init(void)
{
	int32_t status = FileWatchTable_Init(&s_FileWatchOps);

	if (status)
		return status;
	get_fs_root(current->fs, &s_Root);
	return 0;
}

void FileWatch_Exit(void)
{
	path_put(&s_Root);
	FileWatchTable_Exit();
}

/* Whether the caller acts on the watched file system from the loader's root directory. */
static bool InScope(const struct super_block *sb)
{
	struct fs_struct *fs = current->fs;
	bool same;

	if (sb != FileWatch_FileSystem() || !fs)
		return false;
	spin_lock(&fs->lock);
	same = fs->root.dentry == s_Root.dentry;
	spin_unlock(&fs->lock);
	return same;
}

static struct FileWatch *WatchOfInode(struct inode *inode)
{
	/* Every file access comes here: the lock-free look goes first. */
	if (!inode || !FileWatch_MayBeBound(inode->i_ino) ||
	    !InScope(inode->i_sb))
		return NULL;
	return FileWatch_GetByInode(inode->i_ino, (uint32_t)inode->i_rdev);
}

static bool MayBeNamed(struct dentry *dentry)
{
	bool named;

	/* The name is stable only under the entry's lock (a rename may change it). */
	spin_lock(&dentry->d_lock);
	named = FileWatch_MayBeNamed((const char *)dentry->d_name.name,
				     dentry->d_name.len);
	spin_unlock(&dentry->d_lock);
	return named;
}

static struct FileWatch *WatchOfDentry(struct dentry *dentry)
{
	struct FileWatch *watch = NULL;
	char *buffer, *path;

	if (!MayBeNamed(dentry) || !InScope(dentry->d_sb))
		return NULL;
	buffer = AllocatePool(KM_POOL_NONPAGED, FILE_WATCH_PATH_SIZE,
			      FILE_WATCH_TAG);
	if (!buffer)
		return NULL;
	path = QVKAL(qvkal_dentry_path_raw)(dentry, buffer,
					    FILE_WATCH_PATH_SIZE);
	if (!IS_ERR(path))
		watch = FileWatch_GetByName(path);
	FreePool(buffer, FILE_WATCH_TAG);
	return watch;
}

static void SendAndPut(struct FileWatch *watch)
{
	if (watch) {
		FileWatch_Send(watch, KERNEL_MESSAGE_FILE_WRITTEN);
		FileWatch_Put(watch);
	}
}

static void PutIfAny(struct FileWatch *watch)
{
	if (watch)
		FileWatch_Put(watch);
}

int qvhook_security_file_permission(struct file *file, int mask)
{
	struct FileWatch *watch = WatchOfInode(file_inode(file));

	if (!watch)
		return 0;
	if ((mask & MAY_WRITE) && (watch->Flags & FILE_WATCH_WRITES))
		FileWatch_Send(watch, KERNEL_MESSAGE_FILE_WRITTEN);
	else if ((mask & MAY_READ) && (watch->Flags & FILE_WATCH_READS))
		FileWatch_Send(watch, KERNEL_MESSAGE_FILE_READ);
	FileWatch_Put(watch);
	return 0;
}
EXPORT_SYMBOL(qvhook_security_file_permission);

static bool IsWatchedFile(const struct FileWatch *watch)
{
	return !(watch->Flags & FILE_WATCH_DIRECTORY);
}

int qvhook_security_inode_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct FileWatch *watch = WatchOfInode(d_backing_inode(dentry));
	const uint32_t followed = FILE_WATCH_ATTR_MODE | FILE_WATCH_ATTR_UID |
				  FILE_WATCH_ATTR_GID;

	if (!watch)
		return 0;
	if (IsWatchedFile(watch) && (watch->Flags & FILE_WATCH_WRITES)) {
		if (attr->ia_valid &
		    (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_MTIME))
			FileWatch_Send(watch, KERNEL_MESSAGE_FILE_WRITTEN);
		if (attr->ia_valid & followed) {
			struct FileWatchInode changed = {
				.Mode = attr->ia_mode,
				.Uid = __kuid_val(attr->ia_uid),
				.Gid = __kgid_val(attr->ia_gid),
			};

			watch = FileWatch_UpdateAttributes(
				watch, attr->ia_valid & followed, &changed);
		}
	}
	PutIfAny(watch);
	return 0;
}
EXPORT_SYMBOL(qvhook_security_inode_setattr);

static bool Differs(const struct FileWatchInode *a,
		    const struct FileWatchInode *b)
{
	return a->Number != b->Number || a->Device != b->Device ||
	       a->Mode != b->Mode || a->Uid != b->Uid || a->Gid != b->Gid;
}

int qvhook_security_file_open(struct file *file)
{
	struct FileWatch *watch = WatchOfDentry(file->f_path.dentry);
	struct FileWatchInode opened;

	if (!watch)
		return 0;
	DescribeInode(file_inode(file), &opened);
	if (IsWatchedFile(watch) && Differs(&watch->Inode, &opened)) {
		SendAndPut(FileWatch_Update(watch, &opened));
		return 0;
	}
	FileWatch_Put(watch);
	return 0;
}
EXPORT_SYMBOL(qvhook_security_file_open);

int qvhook_security_inode_unlink(struct inode *dir, struct dentry *dentry)
{
	struct FileWatch *watch = WatchOfDentry(dentry);

	if (!watch)
		return 0;
	if (IsWatchedFile(watch)) {
		FileWatch_Send(watch, KERNEL_MESSAGE_FILE_WRITTEN);
		watch = FileWatch_Update(watch, NULL);
	}
	PutIfAny(watch);
	return 0;
}
EXPORT_SYMBOL(qvhook_security_inode_unlink);

int qvhook_security_inode_link(struct dentry *old_dentry, struct inode *dir,
			       struct dentry *new_dentry)
{
	struct FileWatch *watch = WatchOfDentry(new_dentry);
	struct inode *inode = d_backing_inode(old_dentry);
	struct FileWatchInode linked;

	if (!watch)
		return 0;
	if (!inode) {
		FileWatch_Put(watch);
		return 0;
	}
	DescribeInode(inode, &linked);
	SendAndPut(FileWatch_Update(watch, &linked));
	return 0;
}
EXPORT_SYMBOL(qvhook_security_inode_link);

struct SubtreeWalk {
	struct FileWatchWalk Walk;
	bool Bind; /* the rename gives the paths below the directory their files */
};

static void DentryOperator(char *path, struct inode *inode, void *context,
			   size_t length)
{
	struct SubtreeWalk *walk = context;
	struct FileWatchInode found;

	(void)length;
	if (walk->Bind && inode) {
		DescribeInode(inode, &found);
		FileWatchWalk_Visit(&walk->Walk, path, &found);
	} else {
		FileWatchWalk_Visit(&walk->Walk, path, NULL);
	}
}

/* Replaces the watches below the directory watch `watch`, whose subtree `moved` holds. */
static void WalkMovedDirectory(const struct FileWatch *watch,
			       struct dentry *moved, bool bind)
{
	size_t length = strlen(watch->RealPath);
	struct SubtreeWalk walk = { .Bind = bind };
	char *buffer;

	if (length + 2 > FILE_WATCH_PATH_SIZE - 1)
		return;
	buffer = AllocatePool(KM_POOL_NONPAGED, FILE_WATCH_PATH_SIZE,
			      FILE_WATCH_TAG);
	if (!buffer)
		return;
	memcpy(buffer, watch->RealPath, length);
	buffer[length] = '/';
	buffer[length + 1] = '\0';
	if (FileWatchWalk_Begin(&walk.Walk) == SV_STATUS_SUCCESS) {
		QVKAL(qvkal_update_tree)
		(moved, buffer, FILE_WATCH_PATH_SIZE, length + 1,
		 DentryOperator, &walk);
		FileWatchWalk_End(&walk.Walk);
	}
	FreePool(buffer, FILE_WATCH_TAG);
}

/*
 * One side of a rename: the path of `named` loses its file (`inode` NULL) or gets the moved
 * entry `moved` with its inode.
 */
static void RenameSide(struct dentry *named, struct dentry *moved,
		       struct inode *inode)
{
	struct FileWatch *watch = WatchOfDentry(named);
	struct FileWatchInode bound;

	if (!watch)
		return;
	if (!IsWatchedFile(watch)) {
		WalkMovedDirectory(watch, moved, inode != NULL);
		FileWatch_Put(watch);
		return;
	}
	FileWatch_Send(watch, KERNEL_MESSAGE_FILE_WRITTEN);
	if (inode)
		DescribeInode(inode, &bound);
	PutIfAny(FileWatch_Update(watch, inode ? &bound : NULL));
}

int qvhook_security_inode_rename(struct inode *old_dir,
				 struct dentry *old_dentry,
				 struct inode *new_dir,
				 struct dentry *new_dentry)
{
	RenameSide(old_dentry, old_dentry, NULL);
	RenameSide(new_dentry, old_dentry, d_backing_inode(old_dentry));
	return 0;
}
EXPORT_SYMBOL(qvhook_security_inode_rename);
