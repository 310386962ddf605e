/*
 * The file-system hook the pinned module forwards that the critical-file watches
 * (file_watch_kernel.c) do not take: a superblock going away drops its part of the image hash
 * cache. The kernel calls it under sb_lock, so nothing here may sleep.
 */
#include <linux/export.h>
#include <linux/fs.h>

#include "kernel/km_serviceable_entry_points.h"
#include "exec_kernel.h"

void qvhook_security_sb_free_security(struct super_block *sb)
{
	ImageHashCache_FlushSuperBlock(sb);
}
EXPORT_SYMBOL(qvhook_security_sb_free_security);
