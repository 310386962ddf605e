/*
 * The kernel side of exec reporting and blocking: the image hash cache's and process
 * blocking's subsystem starts, the tags files, and the image a file stands for.
 */
#ifndef TAVRIN_KM_SERVICEABLE_KERNEL_EXEC_KERNEL_H
#define TAVRIN_KM_SERVICEABLE_KERNEL_EXEC_KERNEL_H

#include <linux/fs.h>

#include "../image_hash_cache.h"

int ImageHashCacheStart(void);
void ImageHashCacheStop(void);
/* The tag tables and the directory "tags" with its five files: 0 or SV_STATUS_UNSUCCESSFUL. */
int ProcessBlockingStart(void);
void ProcessBlockingStop(void);

/* The tags files (tags_proc_kernel.c): 0 or SV_STATUS_UNSUCCESSFUL. */
int TagsProcInit(void);
void TagsProcExit(void);

/* The cache key of an open file: device, inode and version. */
void ImageFile_FromFile(struct file *file, struct ImageFile *image);
/* Drops the image hashes of a file system whose superblock goes. */
void ImageHashCache_FlushSuperBlock(struct super_block *sb);

#endif /* TAVRIN_KM_SERVICEABLE_KERNEL_EXEC_KERNEL_H */
