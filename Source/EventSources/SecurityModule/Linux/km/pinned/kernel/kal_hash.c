/*
 * Image digests for the serviceable module: md5 and sha256 of a file, read in 4096-byte
 * chunks through the kernel's file read. In FIPS mode md5 is never computed and its output
 * is left as the caller passed it.
 *
 * The hash transforms are made once, by the first qvkal_GetImageHashCrypto, and shared by
 * every computation (an unkeyed transform holds no state of its own: each computation keeps
 * its running state in its own descriptor); the last qvkal_PutImageHashCrypto frees them. A
 * caller computes only between its get and its put.
 *
 * The file read is as long as the file: a task with a fatal signal pending stops early (its
 * exec fails anyway), so a huge image cannot keep it in the kernel. The lines a caller can
 * provoke at will (a killed exec, a file that shrinks while it is read) are rate-limited.
 */
#include <linux/export.h>
#include <linux/fips.h>
#include <linux/fs.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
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

/* Guards the transforms and their users' count, which only get and put change. */
static DEFINE_MUTEX(s_CryptoLock);
static unsigned int s_CryptoUsers;
/* The first algorithm in use: sha256 alone in FIPS mode. */
static size_t s_FirstAlgorithm;
static struct crypto_shash *s_Transforms[KAL_ALGORITHM_COUNT];

static void FreeTransforms(void)
{
	size_t i;

	for (i = 0; i < KAL_ALGORITHM_COUNT; i++) {
		if (s_Transforms[i])
			crypto_free_shash(s_Transforms[i]);
		s_Transforms[i] = NULL;
	}
}

static int AllocateTransforms(void)
{
	struct crypto_shash *transform;
	size_t i;

	s_FirstAlgorithm = fips_enabled ? KAL_SHA256 : KAL_MD5;
	for (i = s_FirstAlgorithm; i < KAL_ALGORITHM_COUNT; i++) {
		transform = crypto_alloc_shash(s_Algorithms[i], 0, 0);
		if (IS_ERR(transform)) {
			KmLogError("crypto_alloc_shash failed for %s: %ld",
				   s_Algorithms[i], PTR_ERR(transform));
			FreeTransforms();
			return -1;
		}
		s_Transforms[i] = transform;
	}
	return 0;
}

void QVKAL(qvkal_PutImageHashCrypto)(void)
{
	mutex_lock(&s_CryptoLock);
	if (s_CryptoUsers && --s_CryptoUsers == 0)
		FreeTransforms();
	mutex_unlock(&s_CryptoLock);
}
EXPORT_SYMBOL(QVKAL(qvkal_PutImageHashCrypto));

int QVKAL(qvkal_GetImageHashCrypto)(void)
{
	int result = 0;

	mutex_lock(&s_CryptoLock);
	if (s_CryptoUsers == 0)
		result = AllocateTransforms();
	if (!result)
		s_CryptoUsers++;
	mutex_unlock(&s_CryptoLock);
	return result;
}
EXPORT_SYMBOL(QVKAL(qvkal_GetImageHashCrypto));

/* The running state of one computation, per algorithm in use. */
struct KalDigests {
	struct shash_desc *States[KAL_ALGORITHM_COUNT];
};

static void DigestsFree(struct KalDigests *digests)
{
	size_t i;

	for (i = 0; i < KAL_ALGORITHM_COUNT; i++)
		kfree_sensitive(digests->States[i]);
}

static int DigestsStart(struct KalDigests *digests)
{
	struct crypto_shash *transform;
	int err;
	size_t i;

	for (i = s_FirstAlgorithm; i < KAL_ALGORITHM_COUNT; i++) {
		transform = s_Transforms[i];
		if (!transform) {
			KmLogError("no hash transform for %s", s_Algorithms[i]);
			return -1;
		}
		digests->States[i] =
			kmalloc(sizeof(*digests->States[i]) +
					crypto_shash_descsize(transform),
				GFP_KERNEL);
		if (!digests->States[i])
			return -1;
		digests->States[i]->tfm = transform;
		err = crypto_shash_init(digests->States[i]);
		if (err) {
			KmLogError("crypto_shash_init failed for %s: %d",
				   s_Algorithms[i], err);
			return -1;
		}
	}
	return 0;
}

/* Feeds the file from offset 0 to its size into every digest. */
static int DigestFile(struct file *file, struct KalDigests *digests)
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
		if (fatal_signal_pending(current)) {
			KmLogErrorRateLimited(
				"hashing stopped: fatal signal pending");
			err = -1;
			break;
		}
		chunk = min_t(loff_t, KAL_HASH_CHUNK, size - position);
		read = kernel_read(file, buffer, chunk, &position);
		if (read != chunk) {
			KmLogErrorRateLimited("kernel_read failed: %zd", read);
			err = -1;
			break;
		}
		for (i = s_FirstAlgorithm; i < KAL_ALGORITHM_COUNT && !err;
		     i++) {
			err = crypto_shash_update(digests->States[i], buffer,
						  chunk);
			if (err) {
				KmLogError(
					"crypto_shash_update failed for %s: %d",
					s_Algorithms[i], err);
				err = -1;
			}
		}
		cond_resched();
	}
	kfree(buffer);
	return err;
}

int QVKAL(qvkal_ComputeImageHash)(struct file *file, u8 *md5, u8 *sha256)
{
	struct KalDigests digests = {};
	u8 *outputs[KAL_ALGORITHM_COUNT] = {
		[KAL_MD5] = md5, [KAL_SHA256] = sha256
	};
	int result, err;
	size_t i;

	result = DigestsStart(&digests);
	if (!result)
		result = DigestFile(file, &digests);
	for (i = s_FirstAlgorithm; i < KAL_ALGORITHM_COUNT && !result; i++) {
		err = crypto_shash_final(digests.States[i], outputs[i]);
		if (err) {
			KmLogError("crypto_shash_final failed for %s: %d",
				   s_Algorithms[i], err);
			result = -1;
		}
	}
	DigestsFree(&digests);
	return result;
}
EXPORT_SYMBOL(QVKAL(qvkal_ComputeImageHash));
