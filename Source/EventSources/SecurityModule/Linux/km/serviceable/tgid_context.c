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
	KmAtomic_Set(&context->ReferenceCount, 1);
	KmSpinLock_Init(&context->PendingLock);
	KmList_Init(&context->PendingList);
	KmList_Init(&context->MemberLinks);
	return context;
}

void TgidContext_Free(struct TgidContext *context)
{
	KmSpinLock_Destroy(&context->PendingLock);
	FreePool(context, TGID_CONTEXT_TAG);
}

int TgidContextState_Initialize(void)
{
	return ContextHash_Init(&s_TgidContexts, "task_contexts",
				offsetof(struct TgidContext, Tgid) -
					offsetof(struct TgidContext, HashLinks),
				0);
}

static void FreeUnlinked(KmListEntry *links)
{
	struct TgidContext *context =
		KM_CONTAINER_OF(links, struct TgidContext, HashLinks);

	KmList_RemoveInit(&context->MemberLinks);
	TgidContext_FreeContents(context);
	TgidContext_Free(context);
}

void TgidContextState_Clear(bool takeLock)
{
	ContextHash_Clear(&s_TgidContexts, takeLock, FreeUnlinked);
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

bool TgidContextState_GetCurrentExecId(uint32_t tgid, uint32_t *execId)
{
	struct TgidContext *context;

	TgidContextState_LockBucket(tgid);
	context = FindLocked(tgid);
	if (context)
		*execId = KM_READ_ONCE(context->CurrentExecId);
	TgidContextState_UnlockBucket(tgid);
	return context != NULL;
}

bool TgidContextState_IncRef(uint32_t tgid)
{
	struct TgidContext *context;

	TgidContextState_LockBucket(tgid);
	context = FindLocked(tgid);
	if (context)
		KmAtomic_Inc(&context->ReferenceCount);
	TgidContextState_UnlockBucket(tgid);
	return context != NULL;
}

struct TgidContext *
TgidContextState_AddUnlessPresent(struct TgidContext *context)
{
	struct TgidContext *existing;

	TgidContextState_LockBucket(context->Tgid);
	existing = FindLocked(context->Tgid);
	if (!existing)
		ContextHash_Insert(&s_TgidContexts, context->Tgid,
				   &context->HashLinks);
	TgidContextState_UnlockBucket(context->Tgid);
	return existing;
}

struct TgidContext *
TgidContextState_DecRefAndPopIfZero(uint32_t tgid, const void *task,
				    bool groupEnded,
				    struct ExecContext **pending)
{
	struct TgidContext *context;

	*pending = NULL;
	TgidContextState_LockBucket(tgid);
	context = FindLocked(tgid);
	if (context) {
		*pending = TgidContext_PopPendingExecContext(context, task);
		if (KmAtomic_AddReturn(&context->ReferenceCount, -1) <= 0 ||
		    groupEnded)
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
	KmList_AddHead(&context->PendingList, &pending->HashLinks);
	KmSpinLock_Release(&context->PendingLock);
}

struct ExecContext *
TgidContext_PopPendingExecContext(struct TgidContext *context, const void *task)
{
	struct ExecContext *found = NULL;
	KmListEntry *entry;

	KmSpinLock_Acquire(&context->PendingLock);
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

void TgidContext_FreeContents(struct TgidContext *context)
{
	KmListEntry *entry, *next;

	KM_LIST_FOR_EACH_SAFE(entry, next, &context->PendingList) {
		KmList_RemoveInit(entry);
		ExecContext_Free(
			KM_CONTAINER_OF(entry, struct ExecContext, HashLinks));
	}
}

void TgidContextState_ShowAll(struct KmText *output)
{
	ContextHash_Show(&s_TgidContexts, output);
}
