/*
 * Image digests for the serviceable module: md5 and sha256 of a file, read in 4096-byte
 * chunks through the kernel's file read. In FIPS mode md5 is never computed and its output
 * is left as the caller passed it.
 */
#include <linux/export.h>
#include <linux/fips.h>
#include <linux/fs.h>
#include <linux/slab.h>
#include <crypto/hash.h>

#include "km_log.h"
#include "kernel/km_qvkal.h"

#define KAL_HASH_CHUNK 4096

enum { KAL_MD5, KAL_SHA256, KAL_ALGORITHM_COUNT };

static const char *const s_Algorithms[KAL_ALGORITHM_COUNT] = {
	[KAL_MD5] = "md5",
	[KAL_SHA256] = "sha256",
};

/* The first algorithm in use: sha256 alone in FIPS mode. */
static size_t s_FirstAlgorithm;
static struct crypto_shash *s_Transforms[KAL_ALGORITHM_COUNT];

void QVKAL(qvkal_PutImageHashCrypto)(void)
{
	size_t i;

	for (i = 0; i < KAL_ALGORITHM_COUNT; i++) {
		if (s_Transforms[i])
			crypto_free_shash(s_Transforms[i]);
		s_Transforms[i] = NULL;
	}
}
EXPORT_SYMBOL(QVKAL(qvkal_PutImageHashCrypto));

int QVKAL(qvkal_GetImageHashCrypto)(void)
{
	struct crypto_shash *transform;
	size_t i;

	s_FirstAlgorithm = fips_enabled ? KAL_SHA256 : KAL_MD5;
	for (i = s_FirstAlgorithm; i < KAL_ALGORITHM_COUNT; i++) {
		transform = crypto_alloc_shash(s_Algorithms[i], 0, 0);
		if (IS_ERR(transform)) {
			KmLogError("crypto_alloc_shash failed for %s: %ld",
				   s_Algorithms[i], PTR_ERR(transform));
			QVKAL(qvkal_PutImageHashCrypto)();
			return -1;
		}
		s_Transforms[i] = transform;
	}
	return 0;
}
EXPORT_SYMBOL(QVKAL(qvkal_GetImageHashCrypto));

/* A transform and its running state, per algorithm. */
struct KalDigest {
	struct crypto_shash *Transform;
	struct shash_desc *State;
};

static int DigestStart(struct KalDigest *digest, const char *name)
{
	int err;

	digest->Transform = crypto_alloc_shash(name, 0, 0);
	if (IS_ERR(digest->Transform)) {
		KmLogError("crypto_alloc_shash failed for %s: %ld", name,
			   PTR_ERR(digest->Transform));
		digest->Transform = NULL;
		return -1;
	}
	digest->State =
		kmalloc(sizeof(*digest->State) +
				crypto_shash_descsize(digest->Transform),
			GFP_KERNEL);
	if (!digest->State)
		return -1;
	digest->State->tfm = digest->Transform;
	err = crypto_shash_init(digest->State);
	if (err) {
		KmLogError("crypto_shash_init failed for %s: %d", name, err);
		return -1;
	}
	return 0;
}

static void DigestFree(struct KalDigest *digest)
{
	kfree_sensitive(digest->State);
	if (digest->Transform)
		crypto_free_shash(digest->Transform);
}

/* Feeds the file from offset 0 to its size into every digest. */
static int DigestFile(struct file *file, struct KalDigest *digests)
{
	loff_t size = i_size_read(file_inode(file));
	loff_t position = 0;
	ssize_t chunk, read;
	u8 *buffer;
	int err = 0;
	size_t i;

	buffer = kmalloc(KAL_HASH_CHUNK, GFP_KERNEL);
	if (!buffer)
		return -1;
	while (position < size && !err) {
		chunk = min_t(loff_t, KAL_HASH_CHUNK, size - position);
		read = kernel_read(file, buffer, chunk, &position);
		if (read != chunk) {
			KmLogError("kernel_read failed: %zd", read);
			err = -1;
			break;
		}
		for (i = s_FirstAlgorithm; i < KAL_ALGORITHM_COUNT && !err;
		     i++) {
			err = crypto_shash_update(digests[i].State, buffer,
						  chunk);
			if (err) {
				KmLogError(
					"crypto_shash_update failed for %s: %d",
					s_Algorithms[i], err);
				err = -1;
			}
		}
	}
	kfree(buffer);
	return err;
}

int QVKAL(qvkal_ComputeImageHash)(struct file *file, u8 *md5, u8 *sha256)
{
	struct KalDigest digests[KAL_ALGORITHM_COUNT] = {};
	u8 *outputs[KAL_ALGORITHM_COUNT] = {
		[KAL_MD5] = md5, [KAL_SHA256] = sha256
	};
	int result = 0, err;
	size_t i;

	for (i = s_FirstAlgorithm; i < KAL_ALGORITHM_COUNT && !result; i++)
		result = DigestStart(&digests[i], s_Algorithms[i]);
	if (!result)
		result = DigestFile(file, digests);
	for (i = s_FirstAlgorithm; i < KAL_ALGORITHM_COUNT && !result; i++) {
		err = crypto_shash_final(digests[i].State, outputs[i]);
		if (err) {
			KmLogError("crypto_shash_final failed for %s: %d",
				   s_Algorithms[i], err);
			result = -1;
		}
	}
	for (i = 0; i < KAL_ALGORITHM_COUNT; i++)
		DigestFree(&digests[i]);
	return result;
}
EXPORT_SYMBOL(QVKAL(qvkal_ComputeImageHash));
