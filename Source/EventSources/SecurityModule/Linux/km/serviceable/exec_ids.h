/*
 * Exec ids: the 32-bit ids of exec contexts, handed out from a bitmap. Id 0 is never handed
 * out (it means "none" in every message). Ids lie below a limit that starts at the kernel's
 * pid_max and follows it upward, never down, so ids stay as small as pids while enough are
 * free. A search starts after the id handed out last, so a freed id is not reused at once.
 * When every id below the limit is in use, the allocation fails.
 */
#ifndef TAVRIN_KM_SERVICEABLE_EXEC_IDS_H
#define TAVRIN_KM_SERVICEABLE_EXEC_IDS_H

#include "km_lock.h"
#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The bitmap's size: the largest pid_max of any kernel (512 KiB). */
#define EXEC_ID_BITMAP_BITS 4194304u

struct ExecIds {
	unsigned long *Bits;
	uint32_t Limit; /* ids are below it */
	uint32_t Last; /* the id handed out last, 0 after a reset */
	uint32_t Generation; /* counts the resets */
	const int *PidMax;
	KmSpinLock Lock;
};

/* 0, or SV_STATUS_INSUFFICIENT_RESOURCES when the bitmap cannot be had. May sleep. */
int32_t ExecIds_Init(struct ExecIds *ids, const int *pidMax);
void ExecIds_Destroy(struct ExecIds *ids);

/*
 * A free id, now in use, and the generation it belongs to; 0 when none is free. Without
 * `takeLock` the caller excludes every other user (the enable walk runs with the other CPUs
 * stopped).
 */
uint32_t ExecIds_Allocate(struct ExecIds *ids, bool takeLock,
			  uint32_t *generation);
/*
 * Frees an id handed out in `generation`: true when freed, false (nothing changed) when a
 * reset has freed it already, and for 0. Takes the allocator lock.
 */
bool ExecIds_Free(struct ExecIds *ids, uint32_t id, uint32_t generation);
bool ExecIds_InUse(struct ExecIds *ids, uint32_t id);
/*
 * Every id free, the search back at the start, a new generation; the caller excludes every
 * other user.
 */
void ExecIds_Reset(struct ExecIds *ids);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_EXEC_IDS_H */
