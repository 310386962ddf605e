/*
 * The messages the serviceable module sends to the agent, shared byte for byte by the
 * module, the agent that reads them and the tests: the generic-netlink family that carries
 * them and every `KernelMessage` layout. Plain C so the kernel, the agent (C++) and the tests
 * include the same definition.
 *
 * Each netlink message of the family carries one KernelMessage in PORT_ATTR_MESSAGE_BUFFER,
 * after PORT_ATTR_MESSAGE_ID (u64) and PORT_ATTR_MESSAGE_LENGTH (u32). Integers are
 * little-endian (x86-64 host order); the layouts are packed, and their sizes and offsets are
 * checked below.
 */
#ifndef TAVRIN_KM_COMMON_KERNEL_MESSAGE_H
#define TAVRIN_KM_COMMON_KERNEL_MESSAGE_H

#ifdef __KERNEL__
#include <linux/stddef.h>
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
#define KERNEL_MESSAGE_STATIC_ASSERT(cond) static_assert(cond, #cond)
#else
#define KERNEL_MESSAGE_STATIC_ASSERT(cond) _Static_assert(cond, #cond)
#endif

/* The family: version 1, no user header, attributes 1 to 5, one command. */
#define PORT_FAMILY_NAME "VELDMARK_NL"
#define PORT_FAMILY_VERSION 1
#define PORT_CMD_MESSAGE 1

enum PortAttribute {
	PORT_ATTR_CODE = 1, /* u64; the registration reply's 0 */
	PORT_ATTR_TEXT = 2, /* string; the registration reply's greeting */
	PORT_ATTR_MESSAGE_ID = 3, /* u64 */
	PORT_ATTR_MESSAGE_LENGTH = 4, /* u32: bytes of the KernelMessage */
	PORT_ATTR_MESSAGE_BUFFER = 5, /* the KernelMessage */
};
#define PORT_ATTR_MAX PORT_ATTR_MESSAGE_BUFFER

/* The text of the registration reply, sent with its NUL (30 bytes). */
#define PORT_REGISTRATION_REPLY_TEXT "Hello World from kernel space"

/* The first u32 of every KernelMessage. */
enum KernelMessageType {
	KERNEL_MESSAGE_EXEC = 1,
	KERNEL_MESSAGE_EXIT = 2, /* an exec context ended */
	KERNEL_MESSAGE_FILE_WRITTEN =
		3, /* or changed, renamed, linked, unlinked */
	KERNEL_MESSAGE_FILE_READ = 4,
	KERNEL_MESSAGE_EXEC_BLOCKED = 5,
};

/* Why an exec was refused (ExecMessage.BlockReason). */
enum ExecBlockReason {
	EXEC_BLOCK_NONE = 0,
	EXEC_BLOCK_MD5_MODULE_TAG = 4700,
	EXEC_BLOCK_SHA256_MODULE_TAG = 4701,
};

#define KERNEL_MESSAGE_MD5_SIZE 16
#define KERNEL_MESSAGE_SHA256_SIZE 32

/*
 * Types 1 and 5. Followed by the image path, the argument text, the environment text (the
 * "LD_PRELOAD=" entries) and the tty name, each NUL-terminated and as long as its length
 * field says (the tty name is absent when TtyLength is 0). Times are nanoseconds since 1970.
 */
struct __attribute__((packed)) ExecMessage {
	uint32_t Type;
	uint32_t Uid;
	uint32_t Gid;
	uint32_t Suid;
	uint32_t Sgid;
	uint32_t Euid;
	uint32_t Egid;
	uint64_t Time;
	uint32_t ExecId;
	uint32_t ParentExecId;
	uint32_t ProcessGroupExecId;
	uint32_t SessionRootExecId;
	uint64_t PathLength;
	uint64_t ArgumentsLength;
	uint64_t EnvironmentLength;
	uint64_t TtyLength;
	uint32_t Tgid;
	uint32_t ParentTgid;
	uint32_t BlockReason; /* enum ExecBlockReason */
	uint8_t Md5[KERNEL_MESSAGE_MD5_SIZE];
	uint8_t Sha256[KERNEL_MESSAGE_SHA256_SIZE];
	uint8_t Reserved[4]; /* zero */
};

/* Type 2: the exec context ExecId ended through the exit or exec of a task of Tgid. */
struct __attribute__((packed)) ExitMessage {
	uint32_t Type;
	uint64_t Time;
	uint32_t ExecId;
	uint32_t Tgid;
};

/*
 * Types 3 and 4. Followed by the watched path as the watch table names it, NUL-terminated
 * (PathLength bytes, at most 4097). Mode, Uid and Gid are those recorded in the watch.
 */
struct __attribute__((packed)) CriticalFileMessage {
	uint32_t Type;
	uint64_t Time;
	uint32_t ExecId; /* current in the acting thread group */
	uint32_t Reserved; /* zero */
	uint64_t PathLength;
	uint32_t Tgid;
	uint32_t Mode;
	uint32_t Uid;
	uint32_t Gid;
};

#define EXEC_MESSAGE_HEADER_SIZE 148u
#define EXIT_MESSAGE_SIZE 20u
#define CRITICAL_FILE_MESSAGE_HEADER_SIZE 44u

KERNEL_MESSAGE_STATIC_ASSERT(sizeof(struct ExecMessage) ==
			     EXEC_MESSAGE_HEADER_SIZE);
KERNEL_MESSAGE_STATIC_ASSERT(offsetof(struct ExecMessage, Time) == 28);
KERNEL_MESSAGE_STATIC_ASSERT(offsetof(struct ExecMessage, ExecId) == 36);
KERNEL_MESSAGE_STATIC_ASSERT(offsetof(struct ExecMessage, PathLength) == 52);
KERNEL_MESSAGE_STATIC_ASSERT(offsetof(struct ExecMessage, TtyLength) == 76);
KERNEL_MESSAGE_STATIC_ASSERT(offsetof(struct ExecMessage, Tgid) == 84);
KERNEL_MESSAGE_STATIC_ASSERT(offsetof(struct ExecMessage, BlockReason) == 92);
KERNEL_MESSAGE_STATIC_ASSERT(offsetof(struct ExecMessage, Md5) == 96);
KERNEL_MESSAGE_STATIC_ASSERT(offsetof(struct ExecMessage, Sha256) == 112);
KERNEL_MESSAGE_STATIC_ASSERT(offsetof(struct ExecMessage, Reserved) == 144);
KERNEL_MESSAGE_STATIC_ASSERT(sizeof(struct ExitMessage) == EXIT_MESSAGE_SIZE);
KERNEL_MESSAGE_STATIC_ASSERT(offsetof(struct ExitMessage, ExecId) == 12);
KERNEL_MESSAGE_STATIC_ASSERT(sizeof(struct CriticalFileMessage) ==
			     CRITICAL_FILE_MESSAGE_HEADER_SIZE);
KERNEL_MESSAGE_STATIC_ASSERT(offsetof(struct CriticalFileMessage, PathLength) ==
			     20);
KERNEL_MESSAGE_STATIC_ASSERT(offsetof(struct CriticalFileMessage, Tgid) == 28);
KERNEL_MESSAGE_STATIC_ASSERT(offsetof(struct CriticalFileMessage, Gid) == 40);

#endif /* TAVRIN_KM_COMMON_KERNEL_MESSAGE_H */
