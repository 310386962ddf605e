/*
 * Appends formatted text to a caller's buffer at Length; report lines are formatted on the stack
 * first, so log and output get the same, equally cut line.
 */
#include "km_text.h"
#include "km_log.h"

#ifdef __KERNEL__
#include <linux/kernel.h>
#else
#include <stdarg.h>
#include <stdio.h>
#endif

/* Long enough for every report line of the modules. */
#define KM_REPORT_LINE_SIZE 128

void KmText_Init(struct KmText *text, char *buffer, size_t capacity)
{
	text->Buffer = buffer;
	text->Capacity = capacity;
	text->Length = 0;
	text->Truncated = false;
	buffer[0] = '\0';
}

static void Append(struct KmText *text, const char *fmt, va_list args)
{
	/* Length never exceeds Capacity - 1, so room is at least 1. */
	size_t room = text->Capacity - text->Length;
	int written = vsnprintf(text->Buffer + text->Length, room, fmt, args);

	if (written < 0)
		return;
	/* vsnprintf returns the uncut length: with room 4, five characters store three and the NUL. */
	if ((size_t)written >= room) {
		text->Length = text->Capacity - 1;
		text->Truncated = true;
		return;
	}
	text->Length += (size_t)written;
}

void KmText_Printf(struct KmText *text, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	Append(text, fmt, args);
	va_end(args);
}

void KmReport(struct KmText *output, const char *fmt, ...)
{
	char line[KM_REPORT_LINE_SIZE];
	va_list args;

	va_start(args, fmt);
	vsnprintf(line, sizeof(line), fmt, args);
	va_end(args);
	KmLogInfo("%s", line);
	if (output)
		KmText_Printf(output, "%s\n", line);
}
