/*
 * Building the KernelMessages of kernel_message.h: a header followed by its texts, each text
 * copied to exactly the length its header gives and NUL-terminated in its last byte, so a
 * message always holds what its lengths announce. And the ExitMessage of an exec context
 * that ended, sent at once.
 */
#ifndef TAVRIN_KM_SERVICEABLE_KERNEL_MESSAGES_H
#define TAVRIN_KM_SERVICEABLE_KERNEL_MESSAGES_H

#include "kernel_message.h"
#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KERNEL_MESSAGE_TAG KM_POOL_TAG('T', 'k', 'm', 'b')

/* Bytes of an ExecMessage: the header and its four texts; 0 when that overflows. */
size_t ExecMessage_Size(const struct ExecMessage *header);
/*
 * Writes the header and the texts (path, arguments, environment, tty; a text whose length is
 * 0 is absent and may be NULL) into `buffer` of ExecMessage_Size bytes.
 */
void ExecMessage_Encode(void *buffer, const struct ExecMessage *header,
			const char *path, const char *arguments,
			const char *environment, const char *tty);

size_t CriticalFileMessage_Size(const struct CriticalFileMessage *header);
void CriticalFileMessage_Encode(void *buffer,
				const struct CriticalFileMessage *header,
				const char *path);

void ExitMessage_Encode(struct ExitMessage *message, uint64_t time,
			uint32_t execId, uint32_t tgid);
/* Sends the ExitMessage of the exec context `execId`, ended by the group `tgid`. */
void KernelMessage_SendExit(uint32_t execId, uint32_t tgid);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_SERVICEABLE_KERNEL_MESSAGES_H */
