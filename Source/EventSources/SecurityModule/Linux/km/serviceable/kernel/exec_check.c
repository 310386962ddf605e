/*
 * The exec check: every exec of an ELF image or a "#!" script by a tracked process gets its
 * pending exec context and is reported to the agent with its path, arguments, LD_PRELOAD
 * entries, tty and hashes; an image the module tags block is refused while prevention is on.
 * An exec that cannot have its pending context (no memory, no free exec id) is refused, as it
 * could be neither reported nor followed; texts that cannot be had are sent as the markers of
 * exec_report.h, the exec still decided on its image.
 */
#include <linux/binfmts.h>
#include <linux/cred.h>
#include <linux/dcache.h>
#include <linux/export.h>
#include <linux/highmem.h>
#include <linux/mm.h>
#include <linux/preempt.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/tty.h>
#include <linux/uidgid.h>
#include <linux/version.h>

#include "km_alloc.h"
#include "kernel/km_qvkal.h"
#include "kernel/km_serviceable_entry_points.h"
#include "../context_tracking.h"
#include "../exec_context.h"
#include "../exec_report.h"
#include "../exec_strings.h"
#include "../tgid_context.h"
#include "exec_kernel.h"
#include "serviceable_kernel.h"

#define EXEC_PATH_SIZE 4096

/* The page of the new program's memory the string walk holds. */
struct BprmPages {
	struct linux_binprm *Bprm;
	struct page *Page;
	void *Mapped;
};

static int GetPage(void *context, uint64_t pageAddress, const char **page)
{
	struct BprmPages *pages = context;
	struct mm_struct *mm = pages->Bprm->mm;
	long pinned;

	mmap_read_lock(mm);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 5, 0)
	pinned = get_user_pages_remote(mm, pageAddress, 1, FOLL_FORCE,
				       &pages->Page, NULL);
#else
	pinned = get_user_pages_remote(mm, pageAddress, 1, FOLL_FORCE,
				       &pages->Page, NULL, NULL);
#endif
	mmap_read_unlock(mm);
	if (pinned <= 0)
		return -E2BIG;
	pages->Mapped = kmap_local_page(pages->Page);
	*page = pages->Mapped;
	return 0;
}

static void ReleasePage(void *context)
{
	struct BprmPages *pages = context;

	kunmap_local(pages->Mapped);
	put_page(pages->Page);
}

static bool MustStop(void *context)
{
	if (fatal_signal_pending(current))
		return true;
	cond_resched();
	return false;
}

static int CopyStringsFromBprm(struct linux_binprm *bprm, char *arguments,
			       size_t argumentCapacity, size_t *argumentLength,
			       char *environment, size_t environmentCapacity,
			       size_t *environmentLength)
{
	struct BprmPages pages = { .Bprm = bprm };
	const struct ExecStringSource source = {
		.Context = &pages,
		.PageSize = PAGE_SIZE,
		.GetPage = GetPage,
		.ReleasePage = ReleasePage,
		.MustStop = MustStop,
	};

	return ExecStrings_Copy(&source, bprm->p, (uint32_t)bprm->argc,
				(uint32_t)bprm->envc, arguments,
				argumentCapacity, argumentLength, environment,
				environmentCapacity, environmentLength);
}

static bool IsReportedImage(const struct linux_binprm *bprm)
{
	return !memcmp(bprm->buf,
		       "\x7f"
		       "ELF",
		       4) ||
	       !memcmp(bprm->buf, "#!", 2);
}

/* The three buffers of one check. */
struct ExecBuffers {
	char *Path;
	char *Arguments;
	char *Environment;
};

static void FreeBuffers(struct ExecBuffers *buffers)
{
	FreePool(buffers->Path, EXEC_STRINGS_ARGUMENT_TAG);
	FreePool(buffers->Arguments, EXEC_STRINGS_ARGUMENT_TAG);
	FreePool(buffers->Environment, EXEC_STRINGS_ARGUMENT_TAG);
}

static const char *BuildPath(struct linux_binprm *bprm, char *buffer)
{
	char *path;

	if (!buffer)
		return EXEC_REPORT_PATH_ERROR;
	path = d_path(&bprm->file->f_path, buffer, EXEC_PATH_SIZE);
	return IS_ERR(path) ? EXEC_REPORT_PATH_ERROR : path;
}

/* Arguments and environment: both buffers or neither (the report then sends "" twice). */
static void GatherStrings(struct linux_binprm *bprm,
			  struct ExecBuffers *buffers,
			  struct ExecReport *report)
{
	size_t size = 1;

	if (bprm->exec > bprm->p)
		size = min_t(unsigned long, bprm->exec - bprm->p,
			     EXEC_STRINGS_MAX_SIZE);
	buffers->Arguments =
		AllocatePool(KM_POOL_NONPAGED, size, EXEC_STRINGS_ARGUMENT_TAG);
	buffers->Environment =
		AllocatePool(KM_POOL_NONPAGED, size, EXEC_STRINGS_ARGUMENT_TAG);
	if (!buffers->Arguments || !buffers->Environment)
		return;
	report->Arguments = buffers->Arguments;
	report->Environment = buffers->Environment;
	if (bprm->exec <= bprm->p) {
		buffers->Arguments[0] = '\0';
		buffers->Environment[0] = '\0';
		report->ArgumentsLength = 1;
		report->EnvironmentLength = 1;
		return;
	}
	CopyStringsFromBprm(bprm, buffers->Arguments, size,
			    &report->ArgumentsLength, buffers->Environment,
			    size, &report->EnvironmentLength);
}

/* Kernel ids are the ids of the initial user namespace, which maps every id to itself. */
static void DescribeCredentials(const struct cred *cred,
				struct ExecReport *report)
{
	report->Uid = __kuid_val(cred->uid);
	report->Gid = __kgid_val(cred->gid);
	report->Suid = __kuid_val(cred->suid);
	report->Sgid = __kgid_val(cred->sgid);
	report->Euid = __kuid_val(cred->euid);
	report->Egid = __kgid_val(cred->egid);
}

/*
 * The real parent's tgid. Tasks are freed after an RCU grace period, and a section that
 * cannot be preempted is an RCU reader (rcu_read_lock itself is GPL-only here).
 */
static uint32_t ParentTgid(void)
{
	uint32_t tgid;

	preempt_disable();
	tgid = (uint32_t)READ_ONCE(current->real_parent)->tgid;
	preempt_enable();
	return tgid;
}

/*
 * The current exec id of the process group's leader: its group id is the leader's tgid, and
 * the number stays taken while the group exists, so no other process can answer for it.
 */
static uint32_t ProcessGroupExecId(void)
{
	uint32_t pgid = (uint32_t)__task_pid_nr_ns(
		current, PIDTYPE_PGID, QVKAL(qvkal_get_init_pid_ns)());
	uint32_t execId = 0;

	if (pgid && !TgidContextState_GetCurrentExecId(pgid, &execId))
		execId = 0;
	return execId;
}

/*
 * Runs outside the pinned module's rundown (it sleeps for as long as the image takes to
 * hash), so the module may be unbound meanwhile: the group's context is held, and whatever
 * the disable walk drops is left alone.
 */
int qvhook_security_bprm_check_security(struct linux_binprm *bprm)
{
	struct ExecBuffers buffers = {};
	struct ExecReport report = {};
	struct TrackedTask tracked;
	struct TgidContext *context;
	struct ExecContext *exec;
	struct tty_struct *tty;
	struct ImageFile image;
	int result = 0;

	DescribeTask(current, &tracked);
	if (!IsReportedImage(bprm))
		return 0;
	context = TgidContextState_Get(tracked.Tgid);
	if (!context)
		return 0;
	buffers.Path =
		AllocatePool(KM_POOL_NONPAGED, EXEC_REPORT_PATH_BUFFER_SIZE,
			     EXEC_STRINGS_ARGUMENT_TAG);
	report.Path = BuildPath(bprm, buffers.Path);
	GatherStrings(bprm, &buffers, &report);
	result = CreatePendingExecContext(context, &tracked, &exec);
	if (result)
		goto out;
	DescribeCredentials(bprm->cred, &report);
	report.ProcessGroupExecId = ProcessGroupExecId();
	report.Tgid = tracked.Tgid;
	report.ParentTgid = ParentTgid();
	ImageFile_FromFile(bprm->file, &image);
	report.Image = &image;
	tty = QVKAL(qvkal_get_current_tty)();
	report.Tty = tty ? tty->name : NULL;
	if (ExecReport_Send(&report, exec))
		result = -EPERM;
	tty_kref_put(tty);
out:
	FreeBuffers(&buffers);
	TgidContext_Put(context);
	return result;
}
EXPORT_SYMBOL(qvhook_security_bprm_check_security);
