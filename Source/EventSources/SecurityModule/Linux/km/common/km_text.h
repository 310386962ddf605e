/*
 * Text the cores produce for a /proc read and the kernel log: a bounded buffer that a
 * sequence of formatted appends fills (anything past its end is cut, never overrun), and
 * report lines that go to the module's log and, when an output is given, to such a text.
 */
#ifndef TAVRIN_KM_COMMON_KM_TEXT_H
#define TAVRIN_KM_COMMON_KM_TEXT_H

#include "km_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KmText {
	char *Buffer;
	size_t Capacity;
	size_t Length; /* bytes before the terminating NUL */
	bool Truncated; /* an append did not fit whole */
};

/* An empty text in `buffer` (capacity at least 1). */
void KmText_Init(struct KmText *text, char *buffer, size_t capacity);
void KmText_Printf(struct KmText *text, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

/*
 * One line of a report (fmt without the newline): logged at info level, and appended with a
 * newline to `output` unless it is NULL.
 */
void KmReport(struct KmText *output, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_KM_COMMON_KM_TEXT_H */
