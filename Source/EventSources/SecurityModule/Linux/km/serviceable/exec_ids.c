/*
 * Hands out ids from a bitmap with one bit per id, searching upward from the last id given and
 * wrapping to 1. Each id comes with the generation it was taken in, and freeing checks it, so a
 * holder from before a reset cannot release an id that is in use again. The spin lock guards the
 * bitmap and counters; ExecIds_Reset leaves the locking to its caller.
 */
#include "exec_ids.h"
#include "km_alloc.h"
#include "km_atomic.h"
#include "km_bitmap.h"
#include "serviceable_env.h"

#define EXEC_IDS_TAG KM_POOL_TAG('E', 'c', 't', 'x')
#define EXEC_IDS_BYTES (KM_BITMAP_LONGS(EXEC_ID_BITMAP_BITS) * sizeof(long))

/* pid_max as it is now, bounded by the bitmap. */
static uint32_t CurrentPidMax(const struct ExecIds *ids)
{
	/* One read serves both the checks and the result, as pid_max can change at run time. */
	int pidMax = KM_READ_ONCE(*ids->PidMax);

	if (pidMax <= 0)
		return 0;
	return (uint32_t)pidMax < EXEC_ID_BITMAP_BITS ? (uint32_t)pidMax :
							EXEC_ID_BITMAP_BITS;
}

int32_t ExecIds_Init(struct ExecIds *ids, const int *pidMax)
{
	ids->Bits = AllocatePool(KM_POOL_PAGED, EXEC_IDS_BYTES, EXEC_IDS_TAG);
	if (!ids->Bits)
		return SV_STATUS_INSUFFICIENT_RESOURCES;
	memset(ids->Bits, 0, EXEC_IDS_BYTES);
	ids->PidMax = pidMax;
	ids->Limit = CurrentPidMax(ids);
	ids->Last = 0;
	ids->Generation = 0;
	KmSpinLock_Init(&ids->Lock);
	return SV_STATUS_SUCCESS;
}

void ExecIds_Destroy(struct ExecIds *ids)
{
	KmSpinLock_Destroy(&ids->Lock);
	FreePool(ids->Bits, EXEC_IDS_TAG);
	ids->Bits = NULL;
}

/* A free id at or after `from` (at least 1), 0 for none. */
static uint32_t FindFree(const struct ExecIds *ids, uint32_t from)
{
	size_t found = KmBitmap_FindNextZero(ids->Bits, ids->Limit, from);

	return found < ids->Limit ? (uint32_t)found : 0;
}

static uint32_t AllocateLocked(struct ExecIds *ids)
{
	uint32_t pidMax = CurrentPidMax(ids);
	uint32_t id;

	/* Never lowered: ids above a smaller limit could still be in use, and ExecIds_Reset clears
	   just the bits below it. */
	if (pidMax > ids->Limit)
		ids->Limit = pidMax;
	/* With a limit of 32768 and 32767 given out last, this search starts at the limit and finds
	   nothing, so the next one starts again at 1. */
	id = FindFree(ids, ids->Last + 1);
	if (!id)
		id = FindFree(ids, 1);
	if (!id)
		return 0;
	ids->Last = id;
	KmBitmap_Set(ids->Bits, id);
	return id;
}

uint32_t ExecIds_Allocate(struct ExecIds *ids, bool takeLock,
			  uint32_t *generation)
{
	uint32_t id;

	if (takeLock)
		KmSpinLock_Acquire(&ids->Lock);
	id = AllocateLocked(ids);
	*generation = ids->Generation;
	if (takeLock)
		KmSpinLock_Release(&ids->Lock);
	return id;
}

bool ExecIds_Free(struct ExecIds *ids, uint32_t id, uint32_t generation)
{
	bool freed;

	if (id == 0 || id >= EXEC_ID_BITMAP_BITS)
		return false;
	KmSpinLock_Acquire(&ids->Lock);
	/* An id taken in generation 0 and freed after one reset does not match generation 1, so its
	   bit stays as it is. */
	freed = generation == ids->Generation;
	if (freed)
		KmBitmap_Clear(ids->Bits, id);
	KmSpinLock_Release(&ids->Lock);
	return freed;
}

bool ExecIds_InUse(struct ExecIds *ids, uint32_t id)
{
	bool inUse;

	if (id >= EXEC_ID_BITMAP_BITS)
		return false;
	KmSpinLock_Acquire(&ids->Lock);
	inUse = KmBitmap_Test(ids->Bits, id);
	KmSpinLock_Release(&ids->Lock);
	return inUse;
}

/* No id at or above the limit was ever handed out: the bits below it are all to clear. */
void ExecIds_Reset(struct ExecIds *ids)
{
	memset(ids->Bits, 0, KM_BITMAP_LONGS(ids->Limit) * sizeof(long));
	ids->Last = 0;
	ids->Generation++;
}
