/*
 * The exec message of an exec check: the image's hashes from the image hash cache, the
 * verdict of the module tags, and one ExecMessage (type 1, or 5 when the exec is refused)
 * to the agent. No exec goes unreported for want of memory or hashes: missing texts are sent
 * empty, a failed hash is sent with zeroed digests (and the exec allowed).
 */
#ifndef TAVRIN_KM_SERVICEABLE_EXEC_REPORT_H
#define TAVRIN_KM_SERVICEABLE_EXEC_REPORT_H

#include "image_hash_cache.h"
#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ExecContext;

/* The path buffer: the path is built in its first 4096 bytes. */
#define EXEC_REPORT_PATH_BUFFER_SIZE 4108u
#define EXEC_REPORT_PATH_ERROR "(d_path error)"
#define EXEC_REPORT_TTY_NAME_MAX 63u

/* What the kernel layer gathered about the exec. */
struct ExecReport {
	uint32_t Uid, Gid, Suid, Sgid, Euid, Egid; /* the new credentials */
	uint32_t ProcessGroupExecId;
	uint32_t Tgid;
	uint32_t ParentTgid;
	const struct ImageFile *Image;
	const char
		*Path; /* NUL-terminated within EXEC_REPORT_PATH_BUFFER_SIZE */
	/* NULL or length 0 when missing (no buffer, failed walk): sent as "". */
	const char *Arguments;
	size_t ArgumentsLength; /* with the NUL */
	const char *Environment;
	size_t EnvironmentLength;
	const char *Tty; /* the controlling tty's name, or NULL */
};

/*
 * Hashes the image, decides and sends the message of the exec `exec`: -1 when the exec is to
 * be refused, else 0. May sleep.
 */
int ExecReport_Send(const struct ExecReport *report,
		    const struct ExecContext *exec);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_EXEC_REPORT_H */
