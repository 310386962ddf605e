#include "context_tracking.h"
#include "exec_context.h"
#include "kernel_messages.h"
#include "km_atomic.h"
#include "km_log.h"
#include "tgid_context.h"

static bool s_Enabled;

/* Reports and frees an exec context that left the tables. */
static void EndExecContext(struct ExecContext *context, uint32_t tgid)
{
	KernelMessage_SendExit(context->ExecId, tgid);
	ExecContext_Free(context);
}

/* A pending context still holds its id, which an active one gave back when it ended. */
static void EndPendingExecContext(struct ExecContext *context, uint32_t tgid)
{
	KernelMessage_SendExit(context->ExecId, tgid);
	ExecContextState_DeallocExecId(context->ExecId);
	ExecContext_Free(context);
}

/* The group leaves the exec context it belongs to; ends it when it was the last member. */
static void LeaveExecContext(struct TgidContext *context, uint32_t tgid)
{
	struct ExecContext *ended =
		ExecContextState_DecRefAndPopIfZero(context);

	if (ended)
		EndExecContext(ended, tgid);
}

int ContextTracking_EnableBegin(void)
{
	if (s_Enabled)
		return -EINVAL;
	s_Enabled = true;
	return 0;
}

/* The parent's exec id, and the new context's session root as the enable walk sees it. */
static void SeedLineage(const struct TrackedTask *task,
			struct ExecContext *exec)
{
	struct TgidContext *parent =
		TgidContextState_Find(task->ParentTgid, false);
	uint32_t parentSession = 0, parentRoot;

	if (parent) {
		exec->ParentExecId = parent->CurrentExecId;
	} else if (task->ParentTgid != 0) {
		KmLogWarning(
			"warning: no parent TGID context for pid=%u tgid=%u",
			task->Pid, task->ParentTgid);
	}
	ExecContextState_GetSession(exec->ParentExecId, false, &parentSession,
				    &parentRoot);
	exec->SessionRootExecId = task->SessionId == parentSession ?
					  exec->ParentExecId :
					  exec->ExecId;
}

int ContextTracking_SeedThread(const struct TrackedTask *task)
{
	struct TgidContext *context = TgidContextState_Find(task->Tgid, false);
	struct ExecContext *exec;
	uint32_t execId;

	if (context) {
		KmAtomic_Inc(&context->ReferenceCount);
		return 0;
	}
	execId = ExecContextState_GetUnusedExecId(false);
	if (!execId)
		return -ENOSPC;
	context = TgidContext_Create(task->Tgid, execId);
	if (!context) {
		ExecContextState_DeallocExecId(execId);
		return -ENOMEM;
	}
	TgidContextState_Add(context, false);
	if (ExecContextState_Find(execId, false)) {
		KmLogError("error: already added EXEC_CONTEXT with execid=%u",
			   execId);
		return -EINVAL;
	}
	exec = ExecContext_Create(true);
	if (!exec)
		return -ENOMEM;
	exec->ExecId = execId;
	exec->SessionId = task->SessionId;
	exec->Task = task->Identity;
	SeedLineage(task, exec);
	ExecContextState_Add(exec, context, false);
	return 0;
}

void ContextTracking_DisableThread(const struct TrackedTask *task)
{
	struct TgidContext *context = TgidContextState_Pop(task->Tgid, false);

	if (!context)
		return;
	KmList_RemoveInit(&context->MemberLinks);
	TgidContext_FreeContents(context);
	TgidContext_Free(context);
}

void ContextTracking_DisableEnd(void)
{
	TgidContextState_ShowAll(NULL);
	ExecContextState_ShowAll(NULL);
	TgidContextState_Clear(false);
	ExecContextState_Clear(false);
	s_Enabled = false;
}

void ContextTracking_Fork(const struct TrackedTask *parent,
			  const struct TrackedTask *child)
{
	struct TgidContext *context;
	uint32_t execId;

	if (!TgidContextState_GetCurrentExecId(parent->Tgid, &execId))
		return;
	if (child->Tgid == parent->Tgid) {
		TgidContextState_IncRef(child->Tgid);
		return;
	}
	context = TgidContext_Create(child->Tgid, execId);
	if (!context)
		return;
	/* Seeded by an enable walk that ran after the fork: already counted. */
	if (TgidContextState_AddUnlessPresent(context)) {
		TgidContext_Free(context);
		return;
	}
	if (!ExecContextState_IncRef(context))
		KM_WRITE_ONCE(context->CurrentExecId, 0);
}

void ContextTracking_Exec(const struct TrackedTask *task)
{
	struct TgidContext *context = TgidContextState_Find(task->Tgid, true);
	struct ExecContext *pending;

	if (!context)
		return;
	LeaveExecContext(context, task->Tgid);
	pending = TgidContext_PopPendingExecContext(context, task->Identity);
	if (!pending) {
		/* In no exec context until its next exec. */
		KM_WRITE_ONCE(context->CurrentExecId, 0);
		return;
	}
	KM_WRITE_ONCE(context->CurrentExecId, pending->ExecId);
	ExecContextState_Add(pending, context, true);
}

void ContextTracking_Exit(const struct TrackedTask *task)
{
	struct ExecContext *pending;
	struct TgidContext *context = TgidContextState_DecRefAndPopIfZero(
		task->Tgid, task->Identity, task->GroupEnded, &pending);

	if (pending)
		EndPendingExecContext(pending, task->Tgid);
	if (!context)
		return;
	LeaveExecContext(context, task->Tgid);
	/* Left by other threads' exec attempts that never completed. */
	while ((pending = TgidContext_PopAnyPendingExecContext(context)))
		EndPendingExecContext(pending, task->Tgid);
	TgidContext_Free(context);
}

struct ExecContext *CreatePendingExecContext(struct TgidContext *context,
					     const struct TrackedTask *task)
{
	struct ExecContext *exec =
		TgidContext_PopPendingExecContext(context, task->Identity);
	uint32_t parentSession, parentRoot;

	if (exec)
		EndPendingExecContext(exec, task->Tgid);
	exec = ExecContext_Create(false);
	if (!exec)
		return NULL;
	exec->ExecId = ExecContextState_GetUnusedExecId(true);
	if (!exec->ExecId) {
		ExecContext_Free(exec);
		return NULL;
	}
	exec->ParentExecId =
		task->HasUserMemory ? KM_READ_ONCE(context->CurrentExecId) : 0;
	exec->SessionId = task->SessionId;
	if (ExecContextState_GetSession(exec->ParentExecId, true,
					&parentSession, &parentRoot))
		exec->SessionRootExecId = parentSession == task->SessionId ?
						  parentRoot :
						  exec->ExecId;
	else
		exec->SessionRootExecId = exec->ParentExecId;
	exec->Task = task->Identity;
	TgidContext_AddPendingExecContext(context, exec);
	return exec;
}

void ContextTracking_ExecCheck(const struct TrackedTask *task)
{
	struct TgidContext *context = TgidContextState_Find(task->Tgid, true);

	if (context)
		CreatePendingExecContext(context, task);
}
