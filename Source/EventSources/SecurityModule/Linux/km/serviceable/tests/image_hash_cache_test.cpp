/*
 * The image hash cache over a counting digest: an unchanged image is hashed once, any change
 * of its version (times, size, i_version) hashes again, a full file system reuses its least
 * recently used entry (cleared whole) unless it is in use, and then (as when memory is short)
 * the image is hashed without an entry and still decided; a flush while an entry is held
 * frees it at the put.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "image_hash_cache.h"
#include "km_alloc.h"
#include "km_env_user.h"
#include "km_lock.h"
#include "serviceable_env.h"

namespace
{
/* The digest of a fake file is its inode number in the first bytes; md5 skipped in FIPS. */
struct CountingDigest {
	static std::atomic<int> Computed;
	static std::atomic<bool> Fails;
	static bool Fips;
	static int Compute(const void *file, uint8_t *md5, uint8_t *sha256)
	{
		uint64_t inode = *static_cast<const uint64_t *>(file);

		Computed++;
		if (Fails)
			return -1;
		if (!Fips)
			memcpy(md5, &inode, sizeof(inode));
		memcpy(sha256, &inode, sizeof(inode));
		sha256[31] = 0x5A;
		return 0;
	}
	static int Get()
	{
		return 0;
	}
	static void Put()
	{
	}
};
std::atomic<int> CountingDigest::Computed;
std::atomic<bool> CountingDigest::Fails;
bool CountingDigest::Fips;
const ImageHashOps kOps = { CountingDigest::Get, CountingDigest::Put,
			    CountingDigest::Compute };

class ImageHashCacheTest : public ::testing::Test {
    protected:
	void SetUp() override
	{
		DebugHeapInit();
		CountingDigest::Computed = 0;
		CountingDigest::Fails = false;
		CountingDigest::Fips = false;
		ImageHashCache_SetOps(&kOps);
		ASSERT_EQ(ImageHashCache_Init(), 0);
	}
	void TearDown() override
	{
		DebugHeapStats stats;

		ImageHashCache_Exit();
		DebugHeapGetStats(&stats);
		EXPECT_EQ(stats.Allocs, stats.Frees)
			<< "allocations outstanding";
	}

	/* A file: its key, and its inode number as what the digest reads. */
	struct File {
		uint64_t Content;
		ImageFile Image;
	};
	static File MakeFile(uint32_t device, uint64_t inode,
			     int64_t ctime = 100)
	{
		return File{
			inode,
			{ nullptr, device, inode, { ctime, 7, 90, 3, 4096, 0 } }
		};
	}

	/* Gets and holds; the status. */
	static int32_t Get(File &file, ImageHashHold *hold)
	{
		file.Image.File = &file.Content;
		int32_t status = ImageHashCache_GetImageHash(&file.Image, hold);
		if (status) {
			EXPECT_EQ(hold->Hash, nullptr);
		}
		return status;
	}

	/* Gets and puts; the status. */
	static int32_t Touch(File &file, CachedImageHash *copy = nullptr)
	{
		ImageHashHold hold;
		int32_t status = Get(file, &hold);

		if (status == 0) {
			if (copy)
				*copy = *hold.Hash;
			ImageHashCache_PutImageHash(&hold);
		}
		return status;
	}
};

TEST_F(ImageHashCacheTest, UnchangedImageIsHashedOnceAndAnyChangeHashesAgain)
{
	File file = MakeFile(8, 1234);
	CachedImageHash seen;

	ASSERT_EQ(Touch(file, &seen), 0);
	EXPECT_EQ(memcmp(seen.Sha256, &file.Content, 8), 0);
	EXPECT_EQ(Touch(file), 0);
	EXPECT_EQ(CountingDigest::Computed, 1);

	/* Each field alone: a file can change without its change time moving. */
	const std::pair<const char *, void (*)(ImageVersion &)> changes[] = {
		{ "change seconds",
		  [](ImageVersion &v) { v.ChangeSeconds++; } },
		{ "change nanoseconds",
		  [](ImageVersion &v) { v.ChangeNanoseconds++; } },
		{ "modification seconds",
		  [](ImageVersion &v) { v.ModifySeconds++; } },
		{ "modification nanoseconds",
		  [](ImageVersion &v) { v.ModifyNanoseconds++; } },
		{ "size", [](ImageVersion &v) { v.Size--; } },
		{ "i_version", [](ImageVersion &v) { v.IVersion++; } },
	};
	for (const auto &[name, change] : changes) {
		const int computed = CountingDigest::Computed;
		change(file.Image.Version);
		EXPECT_EQ(Touch(file), 0);
		EXPECT_EQ(CountingDigest::Computed, computed + 1) << name;
		EXPECT_EQ(Touch(file), 0);
		EXPECT_EQ(CountingDigest::Computed, computed + 1) << name;
	}

	/* Same inode number on another file system is another image. */
	const int computed = CountingDigest::Computed;
	File other = MakeFile(9, 1234);
	EXPECT_EQ(Touch(other), 0);
	EXPECT_EQ(CountingDigest::Computed, computed + 1);
}

TEST_F(ImageHashCacheTest, NewHashesInvalidateTheCachedVerdict)
{
	File file = MakeFile(8, 55);
	ImageHashHold hold;

	ASSERT_EQ(Get(file, &hold), 0);
	hold.Hash->TagGeneration = 0xFFFFFFF0;
	hold.Hash->BlockReason = EXEC_BLOCK_SHA256_MODULE_TAG;
	ImageHashCache_PutImageHash(&hold);
	file.Image.Version.Size++;
	CachedImageHash seen;
	ASSERT_EQ(Touch(file, &seen), 0);
	EXPECT_EQ(seen.TagGeneration, 0u);
	EXPECT_EQ(seen.BlockReason, EXEC_BLOCK_NONE);
}

TEST_F(ImageHashCacheTest, HashingFailureFailsTheGetAndTheNextGetTriesAgain)
{
	File file = MakeFile(8, 77);

	CountingDigest::Fails = true;
	EXPECT_EQ(Touch(file), SV_STATUS_UNSUCCESSFUL);
	CountingDigest::Fails = false;
	EXPECT_EQ(Touch(file), 0);
	EXPECT_EQ(CountingDigest::Computed, 2);
}

TEST_F(ImageHashCacheTest,
       FullFileSystemReusesTheLeastRecentlyUsedEntryClearedWhole)
{
	std::vector<File> files;
	for (uint64_t i = 0; i < IMAGE_HASH_CACHE_MAX_INODES; i++)
		files.push_back(MakeFile(3, 1000 + i));
	for (auto &f : files)
		ASSERT_EQ(Touch(f), 0);
	/* The first image used again: the second is now the oldest. */
	ASSERT_EQ(Touch(files[0]), 0);
	ASSERT_EQ(CountingDigest::Computed, (int)IMAGE_HASH_CACHE_MAX_INODES);

	/* The 16385th image takes the second one's entry; in FIPS mode md5 stays zero. */
	CountingDigest::Fips = true;
	File extra = MakeFile(3, 999999);
	CachedImageHash seen;
	ASSERT_EQ(Touch(extra, &seen), 0);
	const uint8_t zero[16] = {};
	EXPECT_EQ(memcmp(seen.Md5, zero, 16), 0)
		<< "md5 of the reused entry's image";
	int computed = CountingDigest::Computed;
	EXPECT_EQ(Touch(files[0]), 0);
	EXPECT_EQ(CountingDigest::Computed, computed)
		<< "the first image was kept";
	EXPECT_EQ(Touch(files[1]), 0);
	EXPECT_EQ(CountingDigest::Computed, computed + 1)
		<< "the second image was evicted";
}

/*
 * A full file system whose oldest entry is held (by an exec hashing a huge image) has no
 * entry for another image: that one is hashed without an entry, every time, and decided.
 */
TEST_F(ImageHashCacheTest, NoEntryToBeHadHashesIntoATemporary)
{
	std::vector<File> files;
	for (uint64_t i = 0; i < IMAGE_HASH_CACHE_MAX_INODES; i++)
		files.push_back(MakeFile(4, 1 + i));
	ImageHashHold held;
	ASSERT_EQ(Touch(files[0]), 0);
	ASSERT_EQ(Get(files[0], &held), 0);
	for (size_t i = 1; i < files.size(); i++)
		ASSERT_EQ(Touch(files[i]), 0);

	File extra = MakeFile(4, 999999);
	ImageHashHold hold;
	int computed = CountingDigest::Computed;
	ASSERT_EQ(Get(extra, &hold), 0);
	EXPECT_EQ(hold.Hash, &hold.Temporary);
	EXPECT_EQ(memcmp(hold.Hash->Sha256, &extra.Content, 8), 0);
	EXPECT_EQ(hold.Hash->TagGeneration, 0u) << "no verdict yet";
	ImageHashCache_PutImageHash(&hold);
	EXPECT_EQ(Touch(extra), 0);
	EXPECT_EQ(CountingDigest::Computed, computed + 2) << "nothing kept";
	/* A failure to hash is still a failure. */
	CountingDigest::Fails = true;
	EXPECT_EQ(Touch(extra), SV_STATUS_UNSUCCESSFUL);
	CountingDigest::Fails = false;

	/* Once the oldest is let go, the image takes its entry. */
	ImageHashCache_PutImageHash(&held);
	EXPECT_EQ(Touch(extra), 0);
	computed = CountingDigest::Computed;
	EXPECT_EQ(Touch(extra), 0);
	EXPECT_EQ(CountingDigest::Computed, computed);
}

TEST_F(ImageHashCacheTest, WithoutMemoryForTheEntriesTheImageIsStillHashed)
{
	/* The mount node, then the inode node of a known mount. */
	File first = MakeFile(21, 1), second = MakeFile(21, 2);
	CachedImageHash seen;

	KmEnvUser_FailNthAllocation(1);
	ASSERT_EQ(Touch(first, &seen), 0);
	EXPECT_EQ(memcmp(seen.Sha256, &first.Content, 8), 0);
	ASSERT_EQ(Touch(first), 0);
	KmEnvUser_FailNthAllocation(1);
	ASSERT_EQ(Touch(second, &seen), 0);
	EXPECT_EQ(memcmp(seen.Sha256, &second.Content, 8), 0);
	EXPECT_EQ(CountingDigest::Computed, 3);
}

TEST_F(ImageHashCacheTest, FlushDropsTheFileSystemAndFreesAHeldEntryAtItsPut)
{
	File file = MakeFile(5, 42), other = MakeFile(6, 42);
	ImageHashHold held;

	ASSERT_EQ(Touch(other), 0);
	ASSERT_EQ(Get(file, &held), 0);
	/* The kernel frees a superblock's security data under a spin lock: nothing may sleep. */
	KmSpinLock superBlocks;
	KmSpinLock_Init(&superBlocks);
	KmSpinLock_Acquire(&superBlocks);
	ImageHashCache_Flush(5);
	KmSpinLock_Release(&superBlocks);
	KmSpinLock_Destroy(&superBlocks);
	/* Still readable by its holder (ASan checks). */
	EXPECT_EQ(memcmp(held.Hash->Sha256, &file.Content, 8), 0);
	ImageHashCache_PutImageHash(&held);

	int computed = CountingDigest::Computed;
	EXPECT_EQ(Touch(file), 0);
	EXPECT_EQ(CountingDigest::Computed, computed + 1)
		<< "hashed again after the flush";
	EXPECT_EQ(Touch(other), 0);
	EXPECT_EQ(CountingDigest::Computed, computed + 1)
		<< "other file system kept";
}

TEST_F(ImageHashCacheTest, ConcurrentExecsAndFlushesKeepEveryEntryConsistent)
{
	std::atomic<bool> stop{ false };
	std::atomic<int> mismatches{ 0 };
	std::vector<std::thread> threads;

	for (int t = 0; t < 4; t++) {
		threads.emplace_back([&, t] {
			for (int i = 0; i < 3000; i++) {
				File f = MakeFile(10 + (i % 3),
						  (uint64_t)(i * 7 + t) % 50,
						  i % 5);
				ImageHashHold hold;
				if (Get(f, &hold))
					continue;
				if (memcmp(hold.Hash->Sha256, &f.Content, 8))
					mismatches++;
				ImageHashCache_PutImageHash(&hold);
			}
		});
	}
	threads.emplace_back([&] {
		while (!stop)
			for (uint32_t d = 10; d < 13; d++)
				ImageHashCache_Flush(d);
	});
	for (int t = 0; t < 4; t++)
		threads[t].join();
	stop = true;
	threads.back().join();
	EXPECT_EQ(mismatches, 0);
}
} // namespace
