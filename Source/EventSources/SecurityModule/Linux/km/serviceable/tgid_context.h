/*
 * Thread-group contexts: one `TgidContext` per live thread group the module tracks, in a
 * table keyed by tgid (initial pid namespace). A context counts the group's threads, names
 * the exec context the group belongs to, and holds the exec contexts its threads created at
 * an exec check and the exec has not yet activated (pending).
 *
 * Lifetime: a context is freed only when the last thread of its group leaves (the exit
 * probe, which unlinks it under its bucket lock first), at the disable walk (every other CPU
 * stopped) and at module exit. A pointer found for the calling task's own group therefore
 * stays valid while that task runs a probe or hook; any other context is used only under its
 * bucket lock.
 */
#ifndef TAVRIN_KM_SERVICEABLE_TGID_CONTEXT_H
#define TAVRIN_KM_SERVICEABLE_TGID_CONTEXT_H

#include "km_atomic.h"
#include "km_list.h"
#include "km_lock.h"
#include "km_text.h"
#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ExecContext;

struct TgidContext {
	KmListEntry HashLinks;
	uint32_t Tgid;
	/* The exec context the group belongs to; 0 for none. Read and written once. */
	uint32_t CurrentExecId;
	KmAtomic ReferenceCount; /* live threads */
	KmSpinLock PendingLock;
	KmListEntry
		PendingList; /* ExecContexts created by an exec check, not yet active */
	KmListEntry
		MemberLinks; /* in the member list of the current exec context */
};

#define TGID_CONTEXT_TAG KM_POOL_TAG('T', 'c', 't', 'x')

/* An unlinked context (atomic allocation): one thread, the given exec id. NULL on failure. */
struct TgidContext *TgidContext_Create(uint32_t tgid, uint32_t currentExecId);
/* Frees a context that is in no table, after TgidContext_FreeContents. */
void TgidContext_Free(struct TgidContext *context);

/* Empty table. 0, or -ENOMEM. */
int TgidContextState_Initialize(void);
/*
 * Frees every context with its pending contexts, chain by chain (under each chain's lock with
 * `takeLock`; without it only where every other user is excluded).
 */
void TgidContextState_Clear(bool takeLock);
/* Clears the table and releases its statistics. */
void TgidContextState_Shutdown(void);

/* Table operations; without `takeLock` the caller holds the bucket lock or excludes all. */
void TgidContextState_Add(struct TgidContext *context, bool takeLock);
struct TgidContext *TgidContextState_Find(uint32_t tgid, bool takeLock);
struct TgidContext *TgidContextState_Pop(uint32_t tgid, bool takeLock);
void TgidContextState_LockBucket(uint32_t tgid);
void TgidContextState_UnlockBucket(uint32_t tgid);

/* Whether the group `tgid` is tracked, and then its current exec id (under its bucket lock). */
bool TgidContextState_GetCurrentExecId(uint32_t tgid, uint32_t *execId);
/* One thread more in the tracked group `tgid`; false when the group is not tracked. */
bool TgidContextState_IncRef(uint32_t tgid);
/*
 * Adds a new group's context unless its tgid already has one (the enable walk saw the group
 * first): then returns that one and adds nothing.
 */
struct TgidContext *
TgidContextState_AddUnlessPresent(struct TgidContext *context);
/*
 * A thread of the group leaves. Under the bucket lock: takes the pending context that the
 * thread `task` created (into *pending, else NULL), counts one thread less, and when none is
 * left or `groupEnded` (the kernel's count of the group's live threads reached 0), unlinks
 * the context and returns it. NULL otherwise, or when the group is not tracked. Concurrent
 * exits of one group's threads thus never use a context that one of them frees.
 */
struct TgidContext *
TgidContextState_DecRefAndPopIfZero(uint32_t tgid, const void *task,
				    bool groupEnded,
				    struct ExecContext **pending);

void TgidContext_AddPendingExecContext(struct TgidContext *context,
				       struct ExecContext *pending);
/* The pending context that `task` created, unlinked; NULL when there is none. */
struct ExecContext *
TgidContext_PopPendingExecContext(struct TgidContext *context,
				  const void *task);
/* Any pending context, unlinked; NULL when there is none. */
struct ExecContext *
TgidContext_PopAnyPendingExecContext(struct TgidContext *context);
/* Frees every pending context without ending it (their ids are reset with the bitmap). */
void TgidContext_FreeContents(struct TgidContext *context);

/* The table's statistics (see ContextHash_Show). */
void TgidContextState_ShowAll(struct KmText *output);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_TGID_CONTEXT_H */
