/*
 * Turns kernel messages into flat buffers for the port. A size call sums the header and its text
 * lengths, and the matching encode call then writes the same header and texts front to back.
 * Encoding checks no bounds, so the buffer must come from the size call made with the same header.
 * The exit message has no texts and is built on the stack and sent in one step.
 */
#include "kernel_messages.h"
#include "qv_port.h"
#include "serviceable_env.h"

/* Bytes of a header and its texts; 0 when the sum overflows. */
static size_t MessageSize(size_t header, const uint64_t *lengths, size_t count)
{
	size_t total = header;
	size_t i;

	for (i = 0; i < count; i++) {
		/* Compared with the room left instead of added first, so the sum cannot wrap: at SIZE_MAX
		   - 10, a length of 10 still fits and 11 returns 0. */
		if (lengths[i] > SIZE_MAX - total)
			return 0;
		total += (size_t)lengths[i];
	}
	return total;
}

/* Copies `length` bytes of `text` to `out`, the last one a NUL; returns the end. */
static uint8_t *PutText(uint8_t *out, const char *text, uint64_t length)
{
	if (length == 0)
		return out;
	/* The length counts the NUL: 5 copies four bytes and ends at out[4]. Zero has to return
	   earlier, as length - 1 would wrap. */
	memcpy(out, text, (size_t)length - 1);
	out[length - 1] = '\0';
	return out + length;
}

size_t ExecMessage_Size(const struct ExecMessage *header)
{
	const uint64_t lengths[] = { header->PathLength,
				     header->ArgumentsLength,
				     header->EnvironmentLength,
				     header->TtyLength };

	return MessageSize(sizeof(*header), lengths, 4);
}

void ExecMessage_Encode(void *buffer, const struct ExecMessage *header,
			const char *path, const char *arguments,
			const char *environment, const char *tty)
{
	uint8_t *out = buffer;

	memcpy(out, header, sizeof(*header));
	out += sizeof(*header);
	out = PutText(out, path, header->PathLength);
	out = PutText(out, arguments, header->ArgumentsLength);
	out = PutText(out, environment, header->EnvironmentLength);
	PutText(out, tty, header->TtyLength);
}

size_t CriticalFileMessage_Size(const struct CriticalFileMessage *header)
{
	const uint64_t lengths[] = { header->PathLength };

	return MessageSize(sizeof(*header), lengths, 1);
}

void CriticalFileMessage_Encode(void *buffer,
				const struct CriticalFileMessage *header,
				const char *path)
{
	uint8_t *out = buffer;

	memcpy(out, header, sizeof(*header));
	PutText(out + sizeof(*header), path, header->PathLength);
}

void ExitMessage_Encode(struct ExitMessage *message, uint64_t time,
			uint32_t execId, uint32_t tgid)
{
	message->Type = KERNEL_MESSAGE_EXIT;
	message->Time = time;
	message->ExecId = execId;
	message->Tgid = tgid;
}

void KernelMessage_SendExit(uint32_t execId, uint32_t tgid)
{
	struct ExitMessage message;

	ExitMessage_Encode(&message,
			   (uint64_t)Serviceable_KernelOps()->GetTime(), execId,
			   tgid);
	/* False forbids sleeping while the message is built. The result is ignored, so an undelivered
	   exit message is not sent again. */
	QvPortSendMessage(g_UsermodePort, &message, sizeof(message), false,
			  &g_QvPortReserved);
}
