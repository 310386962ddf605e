/*
 * Differences between the kernels the modules build for, in one place. Each is keyed on a
 * KM_HAVE_* feature that the build finds in the kernel's own headers (common/Kbuild.common),
 * not on version numbers, so a new kernel needs a probe here rather than edits all over.
 */
#ifndef TAVRIN_KM_COMMON_KERNEL_KM_COMPAT_H
#define TAVRIN_KM_COMMON_KERNEL_KM_COMPAT_H

#include <linux/dcache.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>

/* /proc entries take a struct proc_ops (since 5.6) instead of file_operations. */
#ifdef KM_HAVE_PROC_OPS
#define KM_PROC_OPS proc_ops
#define KM_PROC_OPEN proc_open
#define KM_PROC_READ proc_read
#define KM_PROC_WRITE proc_write
#define KM_PROC_LSEEK proc_lseek
#define KM_PROC_RELEASE proc_release
#define KM_PROC_OWNER(module)
#else
#define KM_PROC_OPS file_operations
#define KM_PROC_OPEN open
#define KM_PROC_READ read
#define KM_PROC_WRITE write
#define KM_PROC_LSEEK llseek
#define KM_PROC_RELEASE release
#define KM_PROC_OWNER(module) .owner = (module),
#endif

/*
 * The children of a cached directory entry: a list_head d_subdirs linked through d_child
 * before 6.8, an hlist d_children linked through d_sib since. Call with the parent's d_lock
 * held. A child that was killed keeps its link to the next sibling, so a walk can go on
 * from it under RCU.
 */
#ifdef KM_HAVE_DENTRY_D_SUBDIRS
static inline struct dentry *KmDentry_FirstChild(struct dentry *parent)
{
	return list_first_entry_or_null(&parent->d_subdirs, struct dentry,
					d_child);
}

static inline struct dentry *KmDentry_NextSibling(struct dentry *child)
{
	if (child->d_child.next == &child->d_parent->d_subdirs)
		return NULL;
	return list_entry(child->d_child.next, struct dentry, d_child);
}
#else
static inline struct dentry *KmDentry_FirstChild(struct dentry *parent)
{
	return hlist_entry_safe(parent->d_children.first, struct dentry, d_sib);
}

static inline struct dentry *KmDentry_NextSibling(struct dentry *child)
{
	return hlist_entry_safe(child->d_sib.next, struct dentry, d_sib);
}
#endif

/*
 * An inode's change and modification times: read through accessors since 6.6 (change) and
 * 6.7 (modification), when the fields were hidden.
 */
static inline struct timespec64 KmInode_ChangeTime(const struct inode *inode)
{
#ifdef KM_HAVE_INODE_GET_CTIME
	return inode_get_ctime(inode);
#else
	return inode->i_ctime;
#endif
}

static inline struct timespec64 KmInode_ModifyTime(const struct inode *inode)
{
#ifdef KM_HAVE_INODE_GET_MTIME
	return inode_get_mtime(inode);
#else
	return inode->i_mtime;
#endif
}

/*
 * The kernel's security hooks are lists of entries in security_hook_heads where
 * KM_HAVE_SECURITY_HOOK_HEADS is defined (up to 6.8); later kernels call them through static
 * calls, and the pinned module installs none there. KM_HAVE_INODE_SETATTR_IDMAP: the
 * inode_setattr hook takes the mount's id map first.
 */

#endif /* TAVRIN_KM_COMMON_KERNEL_KM_COMPAT_H */
