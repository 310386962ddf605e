/*
 * Keeps the table of active exec contexts and the allocator of their ids, both shared by all
 * callers. A context starts with one reference, enters the table with its first member, gains a
 * reference for each group that joins and loses one for each that leaves. The last to leave frees
 * the id, unlinks the context and hands it to the caller to free. Membership changes and the kill
 * walk run under the bucket lock of the exec id. Initialize must succeed before the table is used,
 * and Shutdown comes last.
 */
#include "exec_context.h"
#include "context_hash.h"
#include "exec_ids.h"
#include "km_alloc.h"
#include "km_uaccess.h"
#include "serviceable_env.h"
#include "serviceable_proc.h"
#include "tgid_context.h"

/* The host's init: killing it would bring the kernel down. */
#define INIT_TGID 1u

static struct ContextHash s_ExecContexts;
static struct ExecIds s_ExecIds;

struct ExecContext *ExecContext_Create(bool atomic)
{
	struct ExecContext *context =
		atomic ? AllocatePoolAtomicContext(sizeof(*context),
						   EXEC_CONTEXT_TAG) :
			 AllocatePool(KM_POOL_NONPAGED, sizeof(*context),
				      EXEC_CONTEXT_TAG);

	if (!context)
		return NULL;
	memset(context, 0, sizeof(*context));
	KmList_Init(&context->HashLinks);
	/* This reference already stands for the first member: ExecContextState_Add links that member
	   without counting it, so the second group to join brings the count to 2. */
	KmAtomic_Set(&context->ReferenceCount, 1);
	KmList_Init(&context->MemberList);
	return context;
}

void ExecContext_Free(struct ExecContext *context)
{
	FreePool(context, EXEC_CONTEXT_TAG);
}

int32_t ExecContextState_Initialize(void)
{
	/* The address is kept, not the value, so the allocator sees later changes of pid_max. */
	int *pidMax = Serviceable_KernelOps()->LookupPidMax();
	int32_t status;

	if (!pidMax)
		return SV_STATUS_NO_SUCH_FILE;
	status = ExecIds_Init(&s_ExecIds, pidMax);
	if (status)
		return status;
	/* A lookup of this table counts one step more than the entries it visits. */
	if (ContextHash_Init(&s_ExecContexts, "exec_contexts",
			     offsetof(struct ExecContext, ExecId) -
				     offsetof(struct ExecContext, HashLinks),
			     1)) {
		/* A failed start leaves no bitmap behind. */
		ExecIds_Destroy(&s_ExecIds);
		return SV_STATUS_INSUFFICIENT_RESOURCES;
	}
	return SV_STATUS_SUCCESS;
}

/* Unlinks every member: the member groups are freed separately, or already were. */
static void FreeUnlinked(KmListEntry *links)
{
	struct ExecContext *context =
		KM_CONTAINER_OF(links, struct ExecContext, HashLinks);
	KmListEntry *entry, *next;

	/* The safe walk is needed because RemoveInit resets the links the loop would follow next.
	   Without the unlinking, surviving groups would keep links into freed memory. */
	KM_LIST_FOR_EACH_SAFE(entry, next, &context->MemberList)
		KmList_RemoveInit(entry);
	ExecContext_Free(context);
}

void ExecContextState_Clear(bool takeLock)
{
	ContextHash_Clear(&s_ExecContexts, takeLock, FreeUnlinked);
	if (takeLock)
		KmSpinLock_Acquire(&s_ExecIds.Lock);
	/* The reset also starts a new generation, so a context created earlier can no longer free an
	   id that has since been given out again. */
	ExecIds_Reset(&s_ExecIds);
	if (takeLock)
		KmSpinLock_Release(&s_ExecIds.Lock);
}

void ExecContextState_Shutdown(void)
{
	ExecContextState_Clear(true);
	ContextHash_Destroy(&s_ExecContexts);
	ExecIds_Destroy(&s_ExecIds);
}

static struct ExecContext *FindLocked(uint32_t execId)
{
	KmListEntry *links = ContextHash_Find(&s_ExecContexts, execId);

	return links ? KM_CONTAINER_OF(links, struct ExecContext, HashLinks) :
		       NULL;
}

/* The exec id must be set before the call, since it picks the bucket and is the key of later
   lookups. */
void ExecContextState_Add(struct ExecContext *context,
			  struct TgidContext *member, bool takeLock)
{
	if (takeLock)
		ContextHash_Lock(&s_ExecContexts, context->ExecId);
	ContextHash_Insert(&s_ExecContexts, context->ExecId,
			   &context->HashLinks);
	KmList_AddTail(&context->MemberList, &member->MemberLinks);
	if (takeLock)
		ContextHash_Unlock(&s_ExecContexts, context->ExecId);
}

/* Takes no reference: once the lock is released, the pointer is good only while the context's last
   member is kept from leaving. */
struct ExecContext *ExecContextState_Find(uint32_t execId, bool takeLock)
{
	struct ExecContext *context;

	if (takeLock)
		ContextHash_Lock(&s_ExecContexts, execId);
	context = FindLocked(execId);
	if (takeLock)
		ContextHash_Unlock(&s_ExecContexts, execId);
	return context;
}

bool ExecContextState_GetSession(uint32_t execId, bool takeLock,
				 uint32_t *sessionId,
				 uint32_t *sessionRootExecId)
{
	struct ExecContext *context;

	if (execId == 0)
		return false;
	if (takeLock)
		ContextHash_Lock(&s_ExecContexts, execId);
	/* The fields are copied under the lock, so the caller needs no pointer to a context that may
	   end meanwhile. */
	context = FindLocked(execId);
	if (context) {
		*sessionId = context->SessionId;
		*sessionRootExecId = context->SessionRootExecId;
	}
	if (takeLock)
		ContextHash_Unlock(&s_ExecContexts, execId);
	return context != NULL;
}

bool ExecContextState_IncRef(struct TgidContext *member)
{
	/* Read once, so that locking, lookup and unlocking use the same id and therefore the same
	   bucket. */
	uint32_t execId = KM_READ_ONCE(member->CurrentExecId);
	struct ExecContext *context;
	bool joined = false;

	if (execId == 0)
		return false;
	ContextHash_Lock(&s_ExecContexts, execId);
	context = FindLocked(execId);
	/* Links already in a list mean the group is a member: it is not counted twice, and the result
	   is false. */
	if (context && KmList_IsEmpty(&member->MemberLinks)) {
		KmAtomic_Inc(&context->ReferenceCount);
		KmList_AddTail(&context->MemberList, &member->MemberLinks);
		joined = true;
	}
	ContextHash_Unlock(&s_ExecContexts, execId);
	return joined;
}

struct ExecContext *
ExecContextState_DecRefAndPopIfZero(struct TgidContext *member)
{
	uint32_t execId = KM_READ_ONCE(member->CurrentExecId);
	struct ExecContext *context, *ended = NULL;

	if (execId == 0)
		return NULL;
	ContextHash_Lock(&s_ExecContexts, execId);
	context = FindLocked(execId);
	if (context && !KmList_IsEmpty(&member->MemberLinks)) {
		/* Leaves the links empty, so a second call for the same group finds no membership and
		   drops no reference. */
		KmList_RemoveInit(&member->MemberLinks);
		/* With two members the first to leave takes the count from 2 to 1 and the context stays;
		   the second takes it to 0 and ends it. */
		if (KmAtomic_AddReturn(&context->ReferenceCount, -1) <= 0) {
			/* The id is free before the context is unlinked, but the bucket lock is still held: a
			   new context given this id waits in ExecContextState_Add until the old one is out of
			   the table. */
			ExecIds_Free(&s_ExecIds, execId, context->IdGeneration);
			ContextHash_Remove(&s_ExecContexts,
					   &context->HashLinks);
			ended = context;
		}
	}
	ContextHash_Unlock(&s_ExecContexts, execId);
	return ended;
}

uint32_t ExecContextState_GetUnusedExecId(bool takeLock, uint32_t *generation)
{
	return ExecIds_Allocate(&s_ExecIds, takeLock, generation);
}

bool ExecContextState_DeallocExecId(uint32_t execId, uint32_t generation)
{
	return ExecIds_Free(&s_ExecIds, execId, generation);
}

static int KillLineage(uint32_t execId)
{
	const struct ServiceableKernelOps *ops = Serviceable_KernelOps();
	struct ExecContext *context;
	KmListEntry *entry;
	int result = 0;

	/* Held over the whole walk, so no member can leave the list while signals go out.
	   KillThreadGroup therefore must not need this bucket lock itself. */
	ContextHash_Lock(&s_ExecContexts, execId);
	context = FindLocked(execId);
	if (!context) {
		ContextHash_Unlock(&s_ExecContexts, execId);
		return -ESRCH;
	}
	KM_LIST_FOR_EACH(entry, &context->MemberList) {
		struct TgidContext *member =
			KM_CONTAINER_OF(entry, struct TgidContext, MemberLinks);
		int error;

		if (member->Tgid == INIT_TGID)
			continue;
		error = ops->KillThreadGroup(member->Tgid);
		/* An error does not stop the walk: if three groups give -ESRCH, -EPERM and 0, all three
		   were tried and -EPERM is returned. */
		if (error && error != -ESRCH && !result)
			result = error;
	}
	ContextHash_Unlock(&s_ExecContexts, execId);
	return result;
}

long ExecContextState_Write(const void KM_USER *buffer, size_t length,
			    long long position)
{
	struct ExecContextSignalRequest request;
	int error;

	BUILD_BUG_ON(sizeof(request) != EXEC_CONTEXT_SIGNAL_REQUEST_SIZE);
	if (!buffer || length != EXEC_CONTEXT_SIGNAL_REQUEST_SIZE ||
	    position != 0)
		return -EINVAL;
	error = KmCopyFromUser(&request, buffer, sizeof(request));
	if (error)
		return error;
	if (request.Signal != EXEC_CONTEXT_SIGNAL_KILL)
		return -EINVAL;
	error = KillLineage(request.ExecId);
	return error ? error : (long)EXEC_CONTEXT_SIGNAL_REQUEST_SIZE;
}

void ExecContextState_ShowAll(struct KmText *output)
{
	ContextHash_Show(&s_ExecContexts, output);
}
