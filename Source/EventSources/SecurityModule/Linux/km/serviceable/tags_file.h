/*
 * The record parser of the five tags files: one record per open, a digest (absent for the
 * system tags), a u32 tag count of at most 1024 and that many u64 tags, little-endian and
 * packed; each field whole within one write. A complete record is applied to the tag tables
 * (process_blocking.h) at the end of the write that completed it; a malformed one fails the
 * write and is never partly applied. Writes on one open (threads sharing a descriptor,
 * io_uring) take turns on its state.
 */
#ifndef TAVRIN_KM_SERVICEABLE_TAGS_FILE_H
#define TAVRIN_KM_SERVICEABLE_TAGS_FILE_H

#include "km_list.h"
#include "km_mutex.h"
#include "km_types.h"
#include "serviceable_proc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAGS_FILE_TAG KM_POOL_TAG('H', 'b', 'p', 'b')

enum TagsFileParseState {
	TAGS_FILE_EXPECT_DIGEST = 0,
	TAGS_FILE_EXPECT_COUNT = 1,
	TAGS_FILE_EXPECT_TAGS = 2,
	TAGS_FILE_DONE = 3, /* complete or failed */
};

struct TagsFileState {
	KmMutex Lock; /* held by a write for its whole length */
	uint32_t Type; /* enum TagsFileType */
	uint32_t State; /* enum TagsFileParseState */
	uint32_t Remaining; /* tags still expected */
	KmListEntry Tags; /* struct ModuleTag received */
	uint8_t Digest[];
};

/* The digest bytes a record of the type starts with (0 for the system tags). */
size_t TagsFile_DigestSize(uint32_t type);
/* A state for one open of the file of `type`, or NULL when no memory is left. */
struct TagsFileState *ProcTagsFileOpen(uint32_t type);
/* The write's length, or -EINVAL, -EFAULT, -ENOMEM. */
long ProcTagsFileWrite(struct TagsFileState *state, const void KM_USER *buffer,
		       size_t length);
/* Logs an incomplete record; frees the state and what it received. */
void ProcTagsFileClose(struct TagsFileState *state);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_TAGS_FILE_H */
