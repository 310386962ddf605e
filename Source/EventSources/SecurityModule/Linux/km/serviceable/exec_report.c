/*
 * The exec message: header from the report and the exec context, hashes and verdict from the
 * cache, then the texts.
 */
#include "exec_report.h"

#include "exec_context.h"
#include "kernel_messages.h"
#include "km_alloc.h"
#include "process_blocking.h"
#include "qv_port.h"
#include "serviceable_env.h"

/* An empty text where a buffer could not be had: the agent reads length 0 as malformed. */
static const char s_EmptyText[] = "";

/* Zeroes the whole header first, so digests and BlockReason stay 0 unless HashAndDecide fills
   them; it therefore has to run before HashAndDecide. */
static void FillHeader(struct ExecMessage *header,
		       const struct ExecReport *report,
		       const struct ExecContext *exec)
{
	memset(header, 0, sizeof(*header));
	header->Uid = report->Uid;
	header->Gid = report->Gid;
	header->Suid = report->Suid;
	header->Sgid = report->Sgid;
	header->Euid = report->Euid;
	header->Egid = report->Egid;
	header->Time = (uint64_t)Serviceable_KernelOps()->GetTime();
	header->ExecId = exec->ExecId;
	header->ParentExecId = exec->ParentExecId;
	header->ProcessGroupExecId = report->ProcessGroupExecId;
	header->SessionRootExecId = exec->SessionRootExecId;
	header->Tgid = report->Tgid;
	header->ParentTgid = report->ParentTgid;
}

/* The verdict with the hashes copied into the header; no verdict without hashes. */
static void HashAndDecide(struct ExecMessage *header,
			  const struct ImageFile *image)
{
	struct ImageHashHold hold;

	/* On failure there is no hold to put back, and the BlockReason of 0 lets the exec proceed. */
	if (ImageHashCache_GetImageHash(image, &hold))
		return;
	memcpy(header->Md5, hold.Hash->Md5, sizeof(header->Md5));
	memcpy(header->Sha256, hold.Hash->Sha256, sizeof(header->Sha256));
	header->BlockReason = ProcessBlocking_CheckHashes(hold.Hash);
	/* The hash is reached through the hold, so the digests are copied and the verdict is taken
	   before it is put back. */
	ImageHashCache_PutImageHash(&hold);
}

int ExecReport_Send(const struct ExecReport *report,
		    const struct ExecContext *exec)
{
	const char *arguments = s_EmptyText, *environment = s_EmptyText;
	struct ExecMessage header;
	void *message;
	size_t size;
	int result;

	FillHeader(&header, report, exec);
	HashAndDecide(&header, report->Image);
	header.Type = header.BlockReason ? KERNEL_MESSAGE_EXEC_BLOCKED :
					   KERNEL_MESSAGE_EXEC;
	/* Settled before the allocation below, so a refused exec returns -1 even when no message
	   buffer can be had. */
	result = header.BlockReason ? -1 : 0;
	/* Lengths count the NUL: "/bin/ls" gives 8, and the bound keeps the result within 4108. */
	header.PathLength =
		strnlen(report->Path, EXEC_REPORT_PATH_BUFFER_SIZE - 1) + 1;
	header.ArgumentsLength = 1;
	header.EnvironmentLength = 1;
	/* Pointer and length are replaced together; if either is missing, both keep the empty text and
	   its length of 1. */
	if (report->Arguments && report->ArgumentsLength) {
		arguments = report->Arguments;
		header.ArgumentsLength = report->ArgumentsLength;
	}
	if (report->Environment && report->EnvironmentLength) {
		environment = report->Environment;
		header.EnvironmentLength = report->EnvironmentLength;
	}
	/* Length 0 means no tty at all, while an empty name would give 1; "tty1" gives 5, and 64 is
	   the most. */
	header.TtyLength =
		report->Tty ?
			strnlen(report->Tty, EXEC_REPORT_TTY_NAME_MAX) + 1 :
			0;
	/* The size is computed from the header, so all four lengths must be final by now, and encoding
	   must use the same header to fit the buffer. */
	size = ExecMessage_Size(&header);
	message = AllocatePool(KM_POOL_NONPAGED, size, KERNEL_MESSAGE_TAG);
	if (!message)
		return result;
	ExecMessage_Encode(message, &header, report->Path, arguments,
			   environment, report->Tty);
	QvPortSendMessage(g_UsermodePort, message, (uint32_t)size, true,
			  &g_QvPortReserved);
	FreePool(message, KERNEL_MESSAGE_TAG);
	return result;
}
