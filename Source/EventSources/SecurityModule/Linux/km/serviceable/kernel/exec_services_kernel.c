/*
 * The kernel services of the image hash cache and process blocking: the digests and the
 * telemetry probe come from the pinned module's kernel abstraction layer.
 */
#include <linux/fs.h>
#include <linux/iversion.h>

#include "kernel/km_compat.h"
#include "kernel/km_qvkal.h"
#include "../process_blocking.h"
#include "exec_kernel.h"

static int ComputeImageHash(const void *file, uint8_t *md5, uint8_t *sha256)
{
	return QVKAL(qvkal_ComputeImageHash)((struct file *)file, md5, sha256);
}

static int GetCrypto(void)
{
	return QVKAL(qvkal_GetImageHashCrypto)();
}

static void PutCrypto(void)
{
	QVKAL(qvkal_PutImageHashCrypto)();
}

static const struct ImageHashOps s_ImageHashOps = {
	.GetCrypto = GetCrypto,
	.PutCrypto = PutCrypto,
	.Compute = ComputeImageHash,
};

static int RegisterTelemetry(void)
{
	return QVKAL(qvkal_static_tracepoints_register_telemetry)();
}

static int UnregisterTelemetry(void)
{
	return QVKAL(qvkal_static_tracepoints_unregister_telemetry)();
}

static const struct TelemetryOps s_TelemetryOps = {
	.Register = RegisterTelemetry,
	.Unregister = UnregisterTelemetry,
};

int ImageHashCacheStart(void)
{
	ImageHashCache_SetOps(&s_ImageHashOps);
	return ImageHashCache_Init();
}

void ImageHashCacheStop(void)
{
	ImageHashCache_Exit();
}

int ProcessBlockingStart(void)
{
	ProcessBlocking_SetTelemetryOps(&s_TelemetryOps);
	ProcessBlocking_InitTables();
	return TagsProcInit();
}

void ProcessBlockingStop(void)
{
	TagsProcExit();
	ProcessBlocking_ClearTables();
}

/*
 * The i_version is queried, so that the file system counts the next change even where it
 * counts only changes someone asked about.
 */
void ImageFile_FromFile(struct file *file, struct ImageFile *image)
{
	struct inode *inode = file_inode(file);
	struct timespec64 changed = KmInode_ChangeTime(inode);
	struct timespec64 modified = KmInode_ModifyTime(inode);

	image->File = file;
	image->Device = (uint32_t)inode->i_sb->s_dev;
	image->Inode = inode->i_ino;
	image->Version.ChangeSeconds = changed.tv_sec;
	image->Version.ChangeNanoseconds = changed.tv_nsec;
	image->Version.ModifySeconds = modified.tv_sec;
	image->Version.ModifyNanoseconds = modified.tv_nsec;
	image->Version.Size = i_size_read(inode);
	image->Version.IVersion =
		IS_I_VERSION(inode) ? inode_query_iversion(inode) : 0;
}

void ImageHashCache_FlushSuperBlock(struct super_block *sb)
{
	ImageHashCache_Flush((uint32_t)sb->s_dev);
}
