/*
 * Exec contexts: one `ExecContext` per exec of an image, standing for the process that ran it
 * and every process forked from it since that has not exec'd anything else (its lineage).
 * Each has an exec id (exec_ids.h) that every kernel message quotes and by which the agent
 * kills a lineage through the `signal` file. Active contexts are in a table keyed by exec id;
 * the thread groups of the lineage are members (TgidContext.MemberLinks), and a context ends,
 * freeing its id, when its last member leaves.
 *
 * Membership is guarded by the bucket lock of the exec id: a group's member links are in a
 * list exactly while it belongs to the context its CurrentExecId names, and the reference
 * count is the number of members. Lock order where nested: exec-context bucket lock, then the
 * allocator lock.
 */
#ifndef TAVRIN_KM_SERVICEABLE_EXEC_CONTEXT_H
#define TAVRIN_KM_SERVICEABLE_EXEC_CONTEXT_H

#include "km_atomic.h"
#include "km_list.h"
#include "km_text.h"
#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct TgidContext;

struct ExecContext {
	KmListEntry
		HashLinks; /* the table's chain; while pending, the pending list */
	uint32_t ExecId;
	uint32_t IdGeneration; /* of the id allocator (exec_ids.h) */
	uint32_t
		ParentExecId; /* the image the process ran before; 0 for none */
	uint32_t SessionRootExecId;
	KmAtomic ReferenceCount; /* member groups; 1 while pending */
	uint32_t
		SessionId; /* of the process that exec'd, initial pid namespace */
	const void *Task; /* the task that exec'd; marks its pending context */
	KmListEntry MemberList; /* TgidContext.MemberLinks of the lineage */
};

#define EXEC_CONTEXT_TAG KM_POOL_TAG('E', 'c', 't', 'x')

/*
 * An unlinked context with one reference. `atomic`: allocated without sleeping (probes and
 * the enable walk); else it may sleep (the exec check). NULL on failure.
 */
struct ExecContext *ExecContext_Create(bool atomic);
void ExecContext_Free(struct ExecContext *context);

/*
 * Empty table and a new id allocator over the kernel's pid_max: 0, SV_STATUS_NO_SUCH_FILE
 * when pid_max cannot be found, SV_STATUS_INSUFFICIENT_RESOURCES when the bitmap or the
 * statistics cannot be had.
 */
int32_t ExecContextState_Initialize(void);
/*
 * Frees every context; every id is free again and the search restarts at 1. Without
 * `takeLock` only where every other user is excluded.
 */
void ExecContextState_Clear(bool takeLock);
/* Clears, then releases the allocator and the statistics. */
void ExecContextState_Shutdown(void);

/* Inserts an active context and makes `member` (with CurrentExecId already its id) a member. */
void ExecContextState_Add(struct ExecContext *context,
			  struct TgidContext *member, bool takeLock);
/* Without `takeLock`, the caller holds the bucket lock or excludes every other user. */
struct ExecContext *ExecContextState_Find(uint32_t execId, bool takeLock);
/*
 * Looks the context `execId` up and, when it exists, gives its session id and session-root
 * exec id. False when it does not exist (or `execId` is 0).
 */
bool ExecContextState_GetSession(uint32_t execId, bool takeLock,
				 uint32_t *sessionId,
				 uint32_t *sessionRootExecId);
/*
 * Makes `member` a member of the context its CurrentExecId names, counting one reference
 * more. False, and nothing changed, when that id is 0 or no such context exists.
 */
bool ExecContextState_IncRef(struct TgidContext *member);
/*
 * Ends `member`'s membership of the context its CurrentExecId names. When it was the last
 * member, the context's id is freed and the context unlinked and returned: the caller sends
 * its ExitMessage and frees it. NULL otherwise, and when `member` was no member.
 */
struct ExecContext *
ExecContextState_DecRefAndPopIfZero(struct TgidContext *member);

/*
 * A free exec id (0 when none is) and its generation; without `takeLock` only under the
 * enable walk.
 */
uint32_t ExecContextState_GetUnusedExecId(bool takeLock, uint32_t *generation);
/*
 * Frees an exec id: true when freed, false when a disable walk has freed every id of its
 * generation since (the id may be another context's by now).
 */
bool ExecContextState_DeallocExecId(uint32_t execId, uint32_t generation);

/*
 * The `signal` file: one write of exactly 8 bytes at position 0 (struct
 * ExecContextSignalRequest) with signal 9 kills every member group of the context: the
 * length consumed (8), -EINVAL for any other write, the copy's error, -ESRCH when no such
 * context exists, or the first error of a send. Groups already gone are passed over, and
 * so is the host's init (tgid 1), whose death would bring the kernel down.
 */
long ExecContextState_Write(const void KM_USER *buffer, size_t length,
			    long long position);

/* The table's statistics (see ContextHash_Show). */
void ExecContextState_ShowAll(struct KmText *output);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_EXEC_CONTEXT_H */
