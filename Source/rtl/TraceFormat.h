// Building trace lines. TraceMessage formats on the caller's stack with these; they are exposed
// so the format extensions can be checked without a trace file.
//
// Format extensions, tried in this order at each '%' (the first match wins):
//   %%                 a percent sign
//   %Z                 ANSI_STRING *: its Length bytes
//   %wZ %lZ            UNICODE_STRING *: the low byte of each of its units
//   %C %lc %wc         32-bit character: its low byte
//   %S %ls %ws         zero-terminated UTF-16 text: the low byte of each unit
//   %I32<letter>       32-bit integer, zero-extended, through %<letter>
//   %I64<letter>       64-bit integer through %ll<letter>
//   %I<letter>         pointer-sized integer through %ll<letter>
//   %i                 32-bit integer through %d
//   %!GUID!            GUID *: braced lower-case hex
//   %!STATUS!          32-bit status: STATUS=0x%08X
//   %!TIMESTAMP!       64-bit time value: Time: %lx
//   %!ERRNO!           32-bit errno value: ERRNO=%d (system message)
// A null pointer prints "(null)" when at least 8 bytes of the buffer remain. Any other '%' starts a
// standard conversion, which runs up to the next blank, '%' or end of format (at most 18
// characters after the '%') and takes exactly one integer or pointer argument; conversions that
// would need more or other arguments ('*' widths, '$' positions, floating point, %n, wide text)
// print nothing.
#pragma once

#include <cstdarg>
#include <cstddef>

// A line is built in this many bytes, terminator included: at most 2047 characters.
inline constexpr size_t TRACE_LINE_BUFFER_SIZE = 2048;
// Every line ends with a colour reset and a newline; room for it is kept at the end of the buffer
// so the whole line goes out in one write and lines of concurrent writers never interleave.
inline constexpr char TRACE_LINE_SUFFIX[] = "\x1b[0m\n";
inline constexpr size_t TRACE_LINE_SUFFIX_LENGTH = sizeof(TRACE_LINE_SUFFIX) - 1;

// Expands format into buffer, cutting where the buffer ends; the result is always terminated when
// capacity > 0. Returns the number of characters written, terminator excluded.
size_t FormatTraceMessage(char *buffer, size_t capacity, const char *format, va_list args);

// A whole line: local time (strftime "%c"), a blank, the message, "\t(thread id) [line]" and the
// suffix. Returns its length, terminator excluded.
size_t FormatTraceLine(char (&buffer)[TRACE_LINE_BUFFER_SIZE], int line, const char *format, va_list args);
