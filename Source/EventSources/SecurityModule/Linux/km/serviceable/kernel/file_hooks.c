/*
 * The file-system hooks the pinned module forwards that the critical-file watches
 * (file_watch_kernel.c) do not take: the image hash cache attaches here. Until it does, the
 * hook records nothing; it exists so the pinned module finds all its entry points when it
 * binds.
 */
#include <linux/fs.h>

#include "kernel/km_serviceable_entry_points.h"
#include "exec_kernel.h"

void qvhook_security_sb_free_security(struct super_block *sb)
{
	ImageHashCache_FlushSuperBlock(sb);
}
