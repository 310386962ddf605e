// snprintf into a plain 8-bit buffer with a status result. The length reported is the one the
// full text needs and may exceed the buffer: detecting truncation is the caller's part.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "RtlTypes.h"

STATUS FormatToBufferV(ULONG *length, char *buffer, size_t size, const char *format, va_list arguments);
STATUS FormatToBuffer(ULONG *length, char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
