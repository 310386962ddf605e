/*
 * The tags files' record parser. The state survives between the writes of one open, so a
 * record may come in several writes, but no field may be split between two.
 */
#include "tags_file.h"

#include "km_alloc.h"
#include "km_log.h"
#include "km_uaccess.h"
#include "process_blocking.h"

size_t TagsFile_DigestSize(uint32_t type)
{
	switch (type) {
	case TAGS_FILE_ADD_SHA256:
	case TAGS_FILE_REMOVE_SHA256:
		return KERNEL_MESSAGE_SHA256_SIZE;
	case TAGS_FILE_ADD_MD5:
	case TAGS_FILE_REMOVE_MD5:
		return KERNEL_MESSAGE_MD5_SIZE;
	default:
		return 0;
	}
}

struct TagsFileState *ProcTagsFileOpen(uint32_t type)
{
	/* The digest's room lies past the struct and is sized by the type, so the type must not change
	   afterwards. */
	struct TagsFileState *state = AllocatePool(
		KM_POOL_NONPAGED, sizeof(*state) + TagsFile_DigestSize(type),
		TAGS_FILE_TAG);

	if (!state)
		return NULL;
	KmMutex_Init(&state->Lock);
	state->Type = type;
	state->State = TAGS_FILE_EXPECT_DIGEST;
	state->Remaining = 0;
	KmList_Init(&state->Tags);
	return state;
}

/* DONE marks failure as well as completion: later writes on this open are refused, and the record
   can only be sent again through a new open. */
static long Fail(struct TagsFileState *state, long error)
{
	state->State = TAGS_FILE_DONE;
	return error;
}

static long ShortBuffer(struct TagsFileState *state, size_t left)
{
	KmLogErrorRateLimited("%s: tags file type %d, buffer size %zu",
			      "ProcTagsFileWrite", (int)state->Type, left);
	return Fail(state, -EINVAL);
}

static long BadState(struct TagsFileState *state, const char *where)
{
	KmLogErrorRateLimited("%s: tags file type %d, bad state %d", where,
			      (int)state->Type, (int)state->State);
	return Fail(state, -EINVAL);
}

static int32_t Apply(struct TagsFileState *state)
{
	switch (state->Type) {
	case TAGS_FILE_SYSTEM:
		return SetCurrentSystemTags(&state->Tags);
	case TAGS_FILE_ADD_SHA256:
		return AddSha256ModuleTags(state->Digest, &state->Tags);
	case TAGS_FILE_REMOVE_SHA256:
		return RemoveSha256ModuleTags(state->Digest, &state->Tags);
	case TAGS_FILE_ADD_MD5:
		return AddMd5ModuleTags(state->Digest, &state->Tags);
	default:
		return RemoveMd5ModuleTags(state->Digest, &state->Tags);
	}
}

/* Consumes one field at `buffer`: the bytes it took, or a negative error. */
static long ReadField(struct TagsFileState *state,
		      const uint8_t KM_USER *buffer, size_t left)
{
	size_t digestSize = TagsFile_DigestSize(state->Type);
	struct ModuleTag *node;
	uint32_t count;

	switch (state->State) {
	case TAGS_FILE_EXPECT_DIGEST:
		/* Advances before the digest is read: system tags have none and use 0 bytes, so the
		   caller's loop moves on only because the next pass sees a new state. A failure below
		   replaces this with DONE. */
		state->State = TAGS_FILE_EXPECT_COUNT;
		if (!digestSize)
			return 0;
		if (left < digestSize)
			return ShortBuffer(state, left);
		if (KmCopyFromUser(state->Digest, buffer, digestSize))
			return Fail(state, -EFAULT);
		return (long)digestSize;
	case TAGS_FILE_EXPECT_COUNT:
		if (left < sizeof(count))
			return ShortBuffer(state, left);
		if (KmCopyFromUser(&count, buffer, sizeof(count)))
			return Fail(state, -EFAULT);
		/* Checked before any tag is allocated, which bounds the memory one open can hold. */
		if (count > TAGS_FILE_MAX_TAGS) {
			KmLogErrorRateLimited(
				"%s: tags file type %d, tag count %u",
				"ProcTagsFileWrite", (int)state->Type, count);
			return Fail(state, -EINVAL);
		}
		state->Remaining = count;
		state->State = count ? TAGS_FILE_EXPECT_TAGS : TAGS_FILE_DONE;
		return sizeof(count);
	default:
		if (left < sizeof(node->Tag))
			return ShortBuffer(state, left);
		node = AllocatePool(KM_POOL_NONPAGED, sizeof(*node),
				    MODULE_TAG_POOL_TAG);
		if (!node)
			return Fail(state, -ENOMEM);
		/* The node is not on the list yet, so closing the file would not free it. */
		if (KmCopyFromUser(&node->Tag, buffer, sizeof(node->Tag))) {
			FreePool(node, MODULE_TAG_POOL_TAG);
			return Fail(state, -EFAULT);
		}
		KmList_AddTail(&state->Tags, &node->Links);
		if (!--state->Remaining)
			state->State = TAGS_FILE_DONE;
		return sizeof(node->Tag);
	}
}

static long ConsumeWrite(struct TagsFileState *state,
			 const void KM_USER *buffer, size_t length)
{
	const uint8_t KM_USER *cursor = buffer;
	size_t left = length;
	long used;

	if (state->State == TAGS_FILE_DONE)
		return BadState(state, "ProcTagsFileWrite");
	if (!length)
		return 0;
	while (left) {
		/* Bytes after a complete record fail the write before anything is applied. A system record
		   with two tags takes 4 + 2 * 8 = 20 bytes, so a 24-byte write of it is refused whole. */
		if (state->State == TAGS_FILE_DONE)
			return BadState(state, "ProcTagsFileWrite");
		used = ReadField(state, cursor, left);
		if (used < 0)
			return used;
		cursor += used;
		left -= (size_t)used;
	}
	/* Reached only when the whole write was consumed. An incomplete record waits for the next
	   write, and one with a count of 0 succeeds without touching the tables. Any nonzero status
	   from applying is reported as -ENOMEM. */
	if (state->State == TAGS_FILE_DONE && !KmList_IsEmpty(&state->Tags) &&
	    Apply(state))
		return Fail(state, -ENOMEM);
	return (long)length;
}

long ProcTagsFileWrite(struct TagsFileState *state, const void KM_USER *buffer,
		       size_t length)
{
	long result;

	KmMutex_Acquire(&state->Lock);
	result = ConsumeWrite(state, buffer, length);
	KmMutex_Release(&state->Lock);
	return result;
}

/* Takes no lock, so no write may still be running on the state. A failed record logs nothing here
   because its state is DONE, while an open that never wrote does log. */
void ProcTagsFileClose(struct TagsFileState *state)
{
	if (state->State != TAGS_FILE_DONE)
		KmLogErrorRateLimited("%s: tags file type %d, bad state %d",
				      "ProcTagsFileClose", (int)state->Type,
				      (int)state->State);
	/* Frees whatever tags are still listed, including those of a record that failed midway. */
	FreeTagList(&state->Tags);
	KmMutex_Destroy(&state->Lock);
	FreePool(state, TAGS_FILE_TAG);
}
