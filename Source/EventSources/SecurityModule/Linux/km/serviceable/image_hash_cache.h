/*
 * The image hash cache: md5 and sha256 of executed files per file system (device number)
 * and inode, reused while the inode's change time is unchanged, with the exec verdict
 * computed for them (process_blocking.h). Each file system holds at most
 * IMAGE_HASH_CACHE_MAX_INODES entries; past that the least recently used one not in use is
 * reused. A file system's part is flushed when its superblock goes.
 *
 * A successful get returns the entry locked for the caller (its mutex held): the caller
 * reads the hashes, computes the verdict and puts the entry, exactly once.
 */
#ifndef TAVRIN_KM_SERVICEABLE_IMAGE_HASH_CACHE_H
#define TAVRIN_KM_SERVICEABLE_IMAGE_HASH_CACHE_H

#include "km_types.h"
#include "process_blocking.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IMAGE_HASH_CACHE_TAG KM_POOL_TAG('H', 'a', 's', 'h')
#define IMAGE_HASH_CACHE_MAX_INODES 16384u

/* The file to hash as the cache sees it; the kernel layer fills it from the file. */
struct ImageFile {
	const void *File; /* handed to ImageHashOps.Compute */
	uint32_t Device;
	uint64_t Inode;
	int64_t ChangeSeconds;
	int64_t ChangeNanoseconds;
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
 * The entry of the file, hashed for its current change time and held: 0,
 * SV_STATUS_INSUFFICIENT_RESOURCES when no entry can be had, SV_STATUS_UNSUCCESSFUL when
 * hashing fails (*entry NULL in both). May sleep.
 */
int32_t ImageHashCache_GetImageHash(const struct ImageFile *file,
				    struct CachedImageHash **entry);
void ImageHashCache_PutImageHash(struct CachedImageHash *entry);
/*
 * Drops the part of the file system `device`; entries still held go with their last put.
 * Does not sleep (called while the kernel holds a spin lock).
 */
void ImageHashCache_Flush(uint32_t device);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_IMAGE_HASH_CACHE_H */
