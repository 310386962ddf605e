/*
 * Keeps the reference-counted contexts of tracked thread groups in one static hash table keyed by
 * tgid, and the exec contexts pending in each. A bucket lock covers lookup and linking, while a
 * context's PendingLock covers its pending list; a thread's exit takes the second inside the
 * first. Creation gives the caller one reference and insertion adds one for the table, so whoever
 * unlinks a context inherits a reference to put. The table must be initialised before other calls
 * use it and shut down last.
 */
#include "tgid_context.h"
#include "context_hash.h"
#include "exec_context.h"
#include "km_alloc.h"

static struct ContextHash s_TgidContexts;

struct TgidContext *TgidContext_Create(uint32_t tgid, uint32_t currentExecId)
{
	struct TgidContext *context =
		AllocatePoolAtomicContext(sizeof(*context), TGID_CONTEXT_TAG);

	if (!context)
		return NULL;
	KmList_Init(&context->HashLinks);
	context->Tgid = tgid;
	context->CurrentExecId = currentExecId;
	KmRefCount_Set(&context->References, 1);
	KmSpinLock_Init(&context->PendingLock);
	KmList_Init(&context->PendingList);
	/* PutUnlinked removes these links without asking whether the context ever joined a member
	   list, so they must start out initialised. */
	KmList_Init(&context->MemberLinks);
	return context;
}

/*
 * Frees a context no one holds any more, with its pending contexts, which no exec probe will
 * activate now. Their ids are given back (`giveBackIds`) unless a reset of every id follows
 * (the walks and module exit, which also must not take the allocator's lock: a walk runs with
 * the other CPUs stopped).
 */
static void Free(struct TgidContext *context, bool giveBackIds)
{
	KmListEntry *entry, *next;

	/* The safe walk saves the next entry first, because ExecContext_Free releases the memory
	   holding the current one. PendingLock is not needed: the last reference is gone. */
	KM_LIST_FOR_EACH_SAFE(entry, next, &context->PendingList) {
		struct ExecContext *pending =
			KM_CONTAINER_OF(entry, struct ExecContext, HashLinks);

		KmList_RemoveInit(entry);
		if (giveBackIds)
			ExecContextState_DeallocExecId(pending->ExecId,
						       pending->IdGeneration);
		ExecContext_Free(pending);
	}
	KmSpinLock_Destroy(&context->PendingLock);
	FreePool(context, TGID_CONTEXT_TAG);
}

/* Leaves MemberLinks alone, unlike PutUnlinked: a context still in a member list must be taken out
   before its last put, or that list would point into freed memory. */
void TgidContext_Put(struct TgidContext *context)
{
	if (KmRefCount_DecAndTest(&context->References))
		Free(context, true);
}

/* The table lets go of a context it no longer holds; its exec contexts go with it. */
static void PutUnlinked(struct TgidContext *context)
{
	/* Comes before the put, which may free the context. If a hook still holds a reference, the
	   context lives on outside the member list until that hook's TgidContext_Put. */
	KmList_RemoveInit(&context->MemberLinks);
	if (KmRefCount_DecAndTest(&context->References))
		Free(context, false);
}

int TgidContextState_Initialize(void)
{
	/* The table sees entries only as list links, so it is told how far the key lies from them. */
	return ContextHash_Init(&s_TgidContexts, "task_contexts",
				offsetof(struct TgidContext, Tgid) -
					offsetof(struct TgidContext, HashLinks),
				0);
}

static void ReleaseLinks(KmListEntry *links)
{
	/* May free the memory that contains `links`, so they must not be touched afterwards. */
	PutUnlinked(KM_CONTAINER_OF(links, struct TgidContext, HashLinks));
}

void TgidContextState_Clear(bool takeLock)
{
	ContextHash_Clear(&s_TgidContexts, takeLock, ReleaseLinks);
}

void TgidContextState_Drop(uint32_t tgid)
{
	struct TgidContext *context = TgidContextState_Pop(tgid, false);

	if (context)
		PutUnlinked(context);
}

void TgidContextState_Shutdown(void)
{
	TgidContextState_Clear(true);
	ContextHash_Destroy(&s_TgidContexts);
}

void TgidContextState_LockBucket(uint32_t tgid)
{
	ContextHash_Lock(&s_TgidContexts, tgid);
}

void TgidContextState_UnlockBucket(uint32_t tgid)
{
	ContextHash_Unlock(&s_TgidContexts, tgid);
}

static struct TgidContext *FindLocked(uint32_t tgid)
{
	KmListEntry *links = ContextHash_Find(&s_TgidContexts, tgid);

	return links ? KM_CONTAINER_OF(links, struct TgidContext, HashLinks) :
		       NULL;
}

void TgidContextState_Add(struct TgidContext *context, bool takeLock)
{
	/* Counted before the context becomes visible, so a concurrent pop and put cannot use up the
	   caller's reference. Create gives 1, Add makes it 2, the creator's put leaves 1, and the put
	   after a pop frees it. */
	KmRefCount_Inc(&context->References);
	if (takeLock)
		TgidContextState_LockBucket(context->Tgid);
	ContextHash_Insert(&s_TgidContexts, context->Tgid, &context->HashLinks);
	if (takeLock)
		TgidContextState_UnlockBucket(context->Tgid);
}

struct TgidContext *TgidContextState_Find(uint32_t tgid, bool takeLock)
{
	struct TgidContext *context;

	if (takeLock)
		TgidContextState_LockBucket(tgid);
	context = FindLocked(tgid);
	if (takeLock)
		TgidContextState_UnlockBucket(tgid);
	return context;
}

struct TgidContext *TgidContextState_Pop(uint32_t tgid, bool takeLock)
{
	struct TgidContext *context;

	if (takeLock)
		TgidContextState_LockBucket(tgid);
	context = FindLocked(tgid);
	if (context)
		ContextHash_Remove(&s_TgidContexts, &context->HashLinks);
	if (takeLock)
		TgidContextState_UnlockBucket(tgid);
	return context;
}

struct TgidContext *TgidContextState_Get(uint32_t tgid)
{
	struct TgidContext *context;

	TgidContextState_LockBucket(tgid);
	context = FindLocked(tgid);
	/* Must happen under the bucket lock: the table's reference keeps the context alive until the
	   count is raised. */
	if (context)
		KmRefCount_Inc(&context->References);
	TgidContextState_UnlockBucket(tgid);
	return context;
}

bool TgidContextState_GetCurrentExecId(uint32_t tgid, uint32_t *execId)
{
	struct TgidContext *context;

	TgidContextState_LockBucket(tgid);
	context = FindLocked(tgid);
	if (context)
		*execId = KM_READ_ONCE(context->CurrentExecId);
	TgidContextState_UnlockBucket(tgid);
	/* Only compares the pointer, since the context may be freed once the bucket is unlocked. For
	   an untracked group *execId stays unwritten. */
	return context != NULL;
}

bool TgidContextState_AddUnlessPresent(struct TgidContext *context)
{
	bool added;

	/* Lookup and insertion share one hold of the lock, so two callers cannot both add the same
	   tgid. The caller keeps its own reference whether or not the context was added. */
	TgidContextState_LockBucket(context->Tgid);
	added = FindLocked(context->Tgid) == NULL;
	if (added)
		TgidContextState_Add(context, false);
	TgidContextState_UnlockBucket(context->Tgid);
	return added;
}

struct TgidContext *TgidContextState_ThreadExit(uint32_t tgid, const void *task,
						bool groupEnded,
						struct ExecContext **pending)
{
	struct TgidContext *context;

	*pending = NULL;
	TgidContextState_LockBucket(tgid);
	context = FindLocked(tgid);
	if (context) {
		*pending = TgidContext_PopPendingExecContext(context, task);
		/* If two exits both report the group ended, the first unlinks the context and the second
		   finds none. A pending context of the second thread then stays on the unlinked context's
		   list. */
		if (groupEnded)
			ContextHash_Remove(&s_TgidContexts,
					   &context->HashLinks);
		else
			context = NULL;
	}
	TgidContextState_UnlockBucket(tgid);
	return context;
}

void TgidContext_AddPendingExecContext(struct TgidContext *context,
				       struct ExecContext *pending)
{
	KmSpinLock_Acquire(&context->PendingLock);
	/* The pending list borrows the exec context's HashLinks, so the exec context must not be in
	   another list through them. */
	KmList_AddHead(&context->PendingList, &pending->HashLinks);
	KmSpinLock_Release(&context->PendingLock);
}

struct ExecContext *
TgidContext_PopPendingExecContext(struct TgidContext *context, const void *task)
{
	struct ExecContext *found = NULL;
	KmListEntry *entry;

	KmSpinLock_Acquire(&context->PendingLock);
	/* The plain walk is enough because the loop stops right after the removal. `task` is only
	   compared, never dereferenced. */
	KM_LIST_FOR_EACH(entry, &context->PendingList) {
		struct ExecContext *pending =
			KM_CONTAINER_OF(entry, struct ExecContext, HashLinks);

		if (pending->Task == task) {
			KmList_RemoveInit(entry);
			found = pending;
			break;
		}
	}
	KmSpinLock_Release(&context->PendingLock);
	return found;
}

struct ExecContext *
TgidContext_PopAnyPendingExecContext(struct TgidContext *context)
{
	struct ExecContext *found = NULL;

	KmSpinLock_Acquire(&context->PendingLock);
	if (!KmList_IsEmpty(&context->PendingList)) {
		found = KM_CONTAINER_OF(context->PendingList.next,
					struct ExecContext, HashLinks);
		KmList_RemoveInit(&found->HashLinks);
	}
	KmSpinLock_Release(&context->PendingLock);
	return found;
}

void TgidContextState_ShowAll(struct KmText *output)
{
	ContextHash_Show(&s_TgidContexts, output);
}
