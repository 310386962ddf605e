/*
 * The serviceable module's /proc interface as its writers and readers see it, shared by the
 * module, the agent and the tests: the directory, its files and the records written to them.
 */
#ifndef TAVRIN_KM_COMMON_SERVICEABLE_PROC_H
#define TAVRIN_KM_COMMON_SERVICEABLE_PROC_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
#endif

#define SERVICEABLE_PROC_DIRECTORY "tavrin_lsm_serviceable"

/*
 * Written to `signal` in one write of exactly 8 bytes: every process of the exec context's
 * lineage is sent the signal, which must be SIGKILL (9).
 */
struct ExecContextSignalRequest {
	uint32_t ExecId;
	uint32_t Signal;
};

#define EXEC_CONTEXT_SIGNAL_REQUEST_SIZE 8u
#define EXEC_CONTEXT_SIGNAL_KILL 9u

/*
 * The write-only files of the directory "tags" (mode 0200). One record per open: the digest
 * (32 bytes for the sha256 files, 16 for the md5 files, none for `current_system_tags`), a
 * u32 count of at most TAGS_FILE_MAX_TAGS, then that many u64 tags; each field must lie
 * whole within one write.
 */
#define SERVICEABLE_TAGS_DIRECTORY "tags"
#define TAGS_FILE_MAX_TAGS 1024u

enum TagsFileType {
	TAGS_FILE_SYSTEM = 0, /* "current_system_tags" */
	TAGS_FILE_ADD_SHA256 = 1, /* "add_sha256_module_tags" */
	TAGS_FILE_REMOVE_SHA256 = 2, /* "remove_sha256_module_tags" */
	TAGS_FILE_ADD_MD5 = 3, /* "add_md5_module_tags" */
	TAGS_FILE_REMOVE_MD5 = 4, /* "remove_md5_module_tags" */
};

#endif /* TAVRIN_KM_COMMON_SERVICEABLE_PROC_H */
