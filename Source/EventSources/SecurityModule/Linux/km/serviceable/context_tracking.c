#include "context_tracking.h"
#include "exec_context.h"
#include "kernel_messages.h"
#include "km_log.h"
#include "tgid_context.h"

static bool s_Enabled;

/* Reports and frees an exec context that left the tables. */
static void EndExecContext(struct ExecContext *context, uint32_t tgid)
{
	KernelMessage_SendExit(context->ExecId, tgid);
	ExecContext_Free(context);
}

/*
 * A pending context still holds its id, which an active one gave back when it ended. One
 * made before a disable walk (by an exec check that slept through an unbind) ended then,
 * unreported as everything the walk dropped; its id may be another context's by now.
 */
static void EndPendingExecContext(struct ExecContext *context, uint32_t tgid)
{
	if (ExecContextState_DeallocExecId(context->ExecId,
					   context->IdGeneration))
		KernelMessage_SendExit(context->ExecId, tgid);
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
	uint32_t execId, generation;
	int error = 0;

	/* Another thread of the group was seen first. */
	if (context)
		return 0;
	execId = ExecContextState_GetUnusedExecId(false, &generation);
	if (!execId)
		return -ENOSPC;
	/* Failed, the walk leaves the id to the disable walk, as all it made. */
	context = TgidContext_Create(task->Tgid, execId);
	if (!context)
		return -ENOMEM;
	TgidContextState_Add(context, false);
	if (ExecContextState_Find(execId, false)) {
		KmLogError("error: already added EXEC_CONTEXT with execid=%u",
			   execId);
		error = -EINVAL;
		goto put;
	}
	exec = ExecContext_Create(true);
	if (!exec) {
		error = -ENOMEM;
		goto put;
	}
	exec->ExecId = execId;
	exec->IdGeneration = generation;
	exec->SessionId = task->SessionId;
	exec->Task = task->Identity;
	SeedLineage(task, exec);
	ExecContextState_Add(exec, context, false);
put:
	TgidContext_Put(context);
	return error;
}

void ContextTracking_DisableThread(const struct TrackedTask *task)
{
	TgidContextState_Drop(task->Tgid);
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

	/* A new thread changes nothing: a group is tracked until it dies. */
	if (child->Tgid == parent->Tgid ||
	    !TgidContextState_GetCurrentExecId(parent->Tgid, &execId))
		return;
	context = TgidContext_Create(child->Tgid, execId);
	if (!context)
		return;
	/* Unless seeded by an enable walk that ran after the fork. */
	if (TgidContextState_AddUnlessPresent(context) &&
	    !ExecContextState_IncRef(context))
		KM_WRITE_ONCE(context->CurrentExecId, 0);
	TgidContext_Put(context);
}

void ContextTracking_Exec(const struct TrackedTask *task)
{
	struct TgidContext *context = TgidContextState_Get(task->Tgid);
	struct ExecContext *pending;

	if (!context)
		return;
	LeaveExecContext(context, task->Tgid);
	pending = TgidContext_PopPendingExecContext(context, task->Identity);
	if (pending) {
		KM_WRITE_ONCE(context->CurrentExecId, pending->ExecId);
		ExecContextState_Add(pending, context, true);
	} else {
		/* In no exec context until its next exec. */
		KM_WRITE_ONCE(context->CurrentExecId, 0);
	}
	TgidContext_Put(context);
}

void ContextTracking_Exit(const struct TrackedTask *task)
{
	struct ExecContext *pending;
	struct TgidContext *context = TgidContextState_ThreadExit(
		task->Tgid, task->Identity, task->GroupEnded, &pending);

	if (pending)
		EndPendingExecContext(pending, task->Tgid);
	if (!context)
		return;
	LeaveExecContext(context, task->Tgid);
	/* Left by other threads' exec attempts that never completed. */
	while ((pending = TgidContext_PopAnyPendingExecContext(context)))
		EndPendingExecContext(pending, task->Tgid);
	TgidContext_Put(context);
}

int CreatePendingExecContext(struct TgidContext *context,
			     const struct TrackedTask *task,
			     struct ExecContext **pending)
{
	struct ExecContext *exec =
		TgidContext_PopPendingExecContext(context, task->Identity);
	uint32_t parentSession, parentRoot;

	if (exec)
		EndPendingExecContext(exec, task->Tgid);
	exec = ExecContext_Create(false);
	if (!exec) {
		KmLogErrorRateLimited(
			"error: no memory for an EXEC_CONTEXT, exec refused for pid=%u tgid=%u",
			task->Pid, task->Tgid);
		return -ENOMEM;
	}
	exec->ExecId =
		ExecContextState_GetUnusedExecId(true, &exec->IdGeneration);
	if (!exec->ExecId) {
		KmLogErrorRateLimited(
			"error: no free execid, exec refused for pid=%u tgid=%u",
			task->Pid, task->Tgid);
		ExecContext_Free(exec);
		return -EAGAIN;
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
	*pending = exec;
	return 0;
}

int ContextTracking_ExecCheck(const struct TrackedTask *task)
{
	struct TgidContext *context = TgidContextState_Get(task->Tgid);
	struct ExecContext *pending;
	int error = 0;

	if (context) {
		error = CreatePendingExecContext(context, task, &pending);
		TgidContext_Put(context);
	}
	return error;
}
