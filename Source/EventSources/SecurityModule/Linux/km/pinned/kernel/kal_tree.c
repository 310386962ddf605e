/*
 * Paths of cached directory entries for the serviceable module: the path of one entry, and
 * a walk over the cached subtree of a directory that builds each entry's path.
 *
 * The walk holds rename_lock for its whole length, so no entry changes parent or name under
 * it, and one d_lock at a time, as the kernel's own walks do: the parent's while its children
 * are visited, the child's while it is looked at. Going back up, a child that was killed
 * meanwhile still leads to its next sibling (dentries are freed through RCU).
 */
#include <linux/dcache.h>
#include <linux/export.h>
#include <linux/rcupdate.h>
#include <linux/seqlock.h>
#include <linux/spinlock.h>

#include "kernel/km_compat.h"
#include "kernel/km_qvkal.h"

char *QVKAL(qvkal_dentry_path_raw)(struct dentry *dentry, char *buffer,
				   int size)
{
	return dentry_path_raw(dentry, buffer, size);
}
EXPORT_SYMBOL(QVKAL(qvkal_dentry_path_raw));

/* Entries that take part: hashed and with an inode. Called with the entry's d_lock. */
static bool Walkable(struct dentry *dentry)
{
	return !d_unhashed(dentry) && d_really_is_positive(dentry);
}

int QVKAL(qvkal_update_tree)(struct dentry *root, char *buffer, size_t size,
			     size_t position, QvkalTreeCallback callback,
			     void *context)
{
	struct dentry *parent = root, *child;
	size_t length;
	int err = 0;

	read_seqlock_excl(&rename_lock);
	spin_lock(&parent->d_lock);
	child = KmDentry_FirstChild(parent);
resume:
	for (; child; child = KmDentry_NextSibling(child)) {
		if (child->d_flags & DCACHE_DENTRY_CURSOR)
			continue;
		spin_lock_nested(&child->d_lock, DENTRY_D_LOCK_NESTED);
		if (!Walkable(child)) {
			spin_unlock(&child->d_lock);
			continue;
		}
		length = child->d_name.len;
		/* The name and then "/" or the terminating NUL. */
		if (position + length + 1 > size) {
			spin_unlock(&child->d_lock);
			err = -ENAMETOOLONG;
			goto out;
		}
		memcpy(buffer + position, child->d_name.name, length);
		if (KmDentry_FirstChild(child)) {
			buffer[position + length] = '/';
			position += length + 1;
			/* Descend: the child's lock becomes the parent's. */
			spin_unlock(&parent->d_lock);
			spin_release(&child->d_lock.dep_map, _RET_IP_);
			parent = child;
			spin_acquire(&parent->d_lock.dep_map, 0, 1, _RET_IP_);
			child = KmDentry_FirstChild(parent);
			goto resume;
		}
		buffer[position + length] = '\0';
		callback(buffer, d_inode(child), context, position + length);
		spin_unlock(&child->d_lock);
	}

	rcu_read_lock();
ascend:
	if (parent != root) {
		child = parent;
		parent = child->d_parent;
		position -= child->d_name.len + 1;
		spin_unlock(&child->d_lock);
		spin_lock(&parent->d_lock);
		/* Go on with the first sibling still alive. */
		do {
			child = KmDentry_NextSibling(child);
		} while (child && (child->d_flags & DCACHE_DENTRY_KILLED));
		if (!child)
			goto ascend;
		rcu_read_unlock();
		goto resume;
	}
	rcu_read_unlock();
out:
	spin_unlock(&parent->d_lock);
	read_sequnlock_excl(&rename_lock);
	return err;
}
EXPORT_SYMBOL(QVKAL(qvkal_update_tree));
