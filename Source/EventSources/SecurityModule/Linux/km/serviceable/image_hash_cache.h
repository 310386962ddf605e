/*
 * The image hash cache: md5 and sha256 of executed files per file system (device number)
 * and inode, reused while the file's version (change and modification times, size, and the
 * i_version where the file system keeps one) is unchanged, with the exec verdict computed
 * for them (process_blocking.h). Each file system holds at most IMAGE_HASH_CACHE_MAX_INODES
 * entries; past that the least recently used one not in use is reused. A file system's part
 * is flushed when its superblock goes.
 *
 * A get never fails for want of an entry: when none can be had (no memory, or every entry
 * of a full file system in use), the file is hashed into a temporary that the caller holds,
 * so the exec is still decided. A successful get hands the caller the hashes to read and to
 * compute the verdict on (an entry's are locked for it, its mutex held) until its put,
 * exactly once.
 */
#ifndef TAVRIN_KM_SERVICEABLE_IMAGE_HASH_CACHE_H
#define TAVRIN_KM_SERVICEABLE_IMAGE_HASH_CACHE_H

#include "km_types.h"
#include "process_blocking.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IMAGE_HASH_CACHE_TAG KM_POOL_TAG('H', 'a', 's', 'h')
/* A test build may lower it, to fill a file system's part with a few files. */
#ifndef IMAGE_HASH_CACHE_MAX_INODES
#define IMAGE_HASH_CACHE_MAX_INODES 16384u
#endif

/*
 * What tells one content of a file from another: any change of the file moves one of these.
 * The times alone may not (they move by the clock's tick, and a FUSE daemon sets them).
 */
struct ImageVersion {
	int64_t ChangeSeconds;
	int64_t ChangeNanoseconds;
	int64_t ModifySeconds;
	int64_t ModifyNanoseconds;
	int64_t Size;
	uint64_t IVersion; /* 0 where the file system keeps none */
};

/* The file to hash as the cache sees it; the kernel layer fills it from the file. */
struct ImageFile {
	const void *File; /* handed to ImageHashOps.Compute */
	uint32_t Device;
	uint64_t Inode;
	struct ImageVersion Version; /* taken before the file is read */
};

/* What a get hands the caller until its put. */
struct ImageHashHold {
	struct CachedImageHash *Hash; /* an entry's, or Temporary */
	struct CachedImageHash Temporary;
	void *Entry; /* the entry held; NULL for the temporary */
};

struct ImageHashOps {
	/* Prepares the digests: 0 or -1. */
	int (*GetCrypto)(void);
	void (*PutCrypto)(void);
	/* md5 (left untouched in FIPS mode) and sha256 of the file: 0 or -1. May sleep. */
	int (*Compute)(const void *file, uint8_t *md5, uint8_t *sha256);
};
void ImageHashCache_SetOps(const struct ImageHashOps *ops);

/* 0, or SV_STATUS_UNSUCCESSFUL when the digests cannot be prepared. */
int ImageHashCache_Init(void);
void ImageHashCache_Exit(void);

/*
 * The hashes of the file for its current version in hold->Hash, held: 0, or
 * SV_STATUS_UNSUCCESSFUL when hashing fails (nothing held then). May sleep.
 */
int32_t ImageHashCache_GetImageHash(const struct ImageFile *file,
				    struct ImageHashHold *hold);
void ImageHashCache_PutImageHash(struct ImageHashHold *hold);
/*
 * Drops the part of the file system `device`; entries still held go with their last put.
 * Does not sleep (called while the kernel holds a spin lock).
 */
void ImageHashCache_Flush(uint32_t device);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_IMAGE_HASH_CACHE_H */
