/*
 * The file-system hooks the pinned module forwards: the critical-file watches and the image
 * hash cache attach here. Until they do, every hook lets its operation through and records
 * nothing; they exist so the pinned module finds all its entry points when it binds.
 */
#include <linux/fs.h>

#include "kernel/km_serviceable_entry_points.h"

int qvhook_security_inode_link(struct dentry *old_dentry, struct inode *dir,
			       struct dentry *new_dentry)
{
	return 0;
}

int qvhook_security_inode_unlink(struct inode *dir, struct dentry *dentry)
{
	return 0;
}

int qvhook_security_inode_rename(struct inode *old_dir,
				 struct dentry *old_dentry,
				 struct inode *new_dir,
				 struct dentry *new_dentry)
{
	return 0;
}

int qvhook_security_inode_setattr(struct dentry *dentry, struct iattr *attr)
{
	return 0;
}

int qvhook_security_file_permission(struct file *file, int mask)
{
	return 0;
}

int qvhook_security_file_open(struct file *file)
{
	return 0;
}

void qvhook_security_sb_free_security(struct super_block *sb)
{
}
