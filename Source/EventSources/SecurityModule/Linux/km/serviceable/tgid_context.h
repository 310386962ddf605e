/*
 * Thread-group contexts: one `TgidContext` per live thread group the module tracks, in a
 * table keyed by tgid (initial pid namespace). A context names the exec context the group
 * belongs to and holds the exec contexts its threads created at an exec check and the exec
 * has not yet activated (pending).
 *
 * A group is tracked until it dies: until the kernel's count of its live threads reaches 0,
 * which the exit probe of its last thread sees. Threads are not counted here: the kernel makes
 * some (io_uring and vhost workers) without the fork probe but ends them through the exit
 * probe like any other.
 *
 * Lifetime: a context is counted (References): once by the table while it is in it, and
 * once by every hook or probe that holds it (TgidContextState_Get) until its
 * TgidContext_Put. It leaves the table when its group dies, at the disable walk and at module
 * exit; the last put frees it with its pending contexts. A hook that sleeps (the exec check)
 * can so keep its group's context across a disable walk. Found without a reference
 * (TgidContextState_Find), a context is used only under its bucket lock or by a walk.
 */
#ifndef TAVRIN_KM_SERVICEABLE_TGID_CONTEXT_H
#define TAVRIN_KM_SERVICEABLE_TGID_CONTEXT_H

#include "km_list.h"
#include "km_lock.h"
#include "km_refcount.h"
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
	KmRefCount References; /* the table's, and its holders' */
	KmSpinLock PendingLock;
	KmListEntry
		PendingList; /* ExecContexts created by an exec check, not yet active */
	KmListEntry
		MemberLinks; /* in the member list of the current exec context */
};

#define TGID_CONTEXT_TAG KM_POOL_TAG('T', 'c', 't', 'x')

/*
 * An unlinked context (atomic allocation) with the given exec id and one reference, the
 * caller's. NULL on failure.
 */
struct TgidContext *TgidContext_Create(uint32_t tgid, uint32_t currentExecId);
/* Drops one reference; the last frees the context and its pending contexts. */
void TgidContext_Put(struct TgidContext *context);

/* Empty table. 0, or -ENOMEM. */
int TgidContextState_Initialize(void);
/*
 * Empties the table, chain by chain (under each chain's lock with `takeLock`; without it only
 * where every other user is excluded), dropping its reference on every context. The exec
 * contexts and ids are cleared next (ExecContextState_Clear).
 */
void TgidContextState_Clear(bool takeLock);
/*
 * The disable walk's, with every other user excluded: the group's context leaves the table
 * and its exec context, which ExecContextState_Clear frees next.
 */
void TgidContextState_Drop(uint32_t tgid);
/* Clears the table and releases its statistics. */
void TgidContextState_Shutdown(void);

/*
 * Table operations; without `takeLock` the caller holds the bucket lock or excludes all. Add
 * counts the table's own reference; Pop hands the table's reference to the caller.
 */
void TgidContextState_Add(struct TgidContext *context, bool takeLock);
/* Without a reference: valid under the bucket lock, or while every other user is excluded. */
struct TgidContext *TgidContextState_Find(uint32_t tgid, bool takeLock);
struct TgidContext *TgidContextState_Pop(uint32_t tgid, bool takeLock);
/* The tracked group's context with a reference for the caller (TgidContext_Put), or NULL. */
struct TgidContext *TgidContextState_Get(uint32_t tgid);
void TgidContextState_LockBucket(uint32_t tgid);
void TgidContextState_UnlockBucket(uint32_t tgid);

/* Whether the group `tgid` is tracked, and then its current exec id (under its bucket lock). */
bool TgidContextState_GetCurrentExecId(uint32_t tgid, uint32_t *execId);
/*
 * Adds a new group's context unless its tgid already has one (the enable walk saw the group
 * first): false then, and nothing added.
 */
bool TgidContextState_AddUnlessPresent(struct TgidContext *context);
/*
 * A thread of the group leaves. Under the bucket lock: takes the pending context that the
 * thread `task` created (into *pending, else NULL) and, when `groupEnded` (the kernel's count
 * of the group's live threads reached 0), unlinks the context and returns it with the table's
 * reference. NULL otherwise, or when the group is not tracked. Of concurrent exits of one
 * group's threads, only one unlinks the context.
 */
struct TgidContext *TgidContextState_ThreadExit(uint32_t tgid, const void *task,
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

/* The table's statistics (see ContextHash_Show). */
void TgidContextState_ShowAll(struct KmText *output);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_TGID_CONTEXT_H */
