/*
 * Helpers of the process-blocking tests: tag lists as the tables consume them, and the
 * digests of made-up images.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "km_alloc.h"
#include "km_list.h"
#include "process_blocking.h"

/* A list of ModuleTag nodes holding `tags` in order; the call it is handed to consumes it. */
inline KmListEntry *MakeTagList(KmListEntry *list,
				const std::vector<uint64_t> &tags)
{
	KmList_Init(list);
	for (uint64_t tag : tags) {
		auto *node = static_cast<ModuleTag *>(
			AllocatePool(KM_POOL_NONPAGED, sizeof(ModuleTag),
				     MODULE_TAG_POOL_TAG));
		node->Tag = tag;
		KmList_AddTail(list, &node->Links);
	}
	return list;
}

/* A digest of `size` bytes all `fill`, but the first, which is `first`. */
inline std::vector<uint8_t> Digest(size_t size, uint8_t fill,
				   uint8_t first = 0xA5)
{
	std::vector<uint8_t> digest(size, fill);
	digest[0] = first;
	return digest;
}

inline std::vector<uint64_t> TagsOf(bool sha256,
				    const std::vector<uint8_t> &digest)
{
	uint64_t tags[8];
	size_t count = 0;

	if (!ProcessBlocking_GetTags(sha256, digest.data(), tags, 8, &count))
		return {};
	return std::vector<uint64_t>(tags, tags + (count < 8 ? count : 8));
}

inline void SetSystemTags(const std::vector<uint64_t> &tags)
{
	KmListEntry list;
	SetCurrentSystemTags(MakeTagList(&list, tags));
}
