/*
 * Both entry points end in one vsnprintf call; the variadic one only packs its arguments.
 */
#include "FormatToBuffer.h"

#include <cstdio>

STATUS FormatToBufferV(ULONG *length, char *buffer, size_t size, const char *format, va_list arguments)
{
    int written = vsnprintf(buffer, size, format, arguments);
    if (written < 0) {
        *length = 0;
        return STATUS_UNSUCCESSFUL;
    }
    *length = ULONG(written);
    // Truncated text also succeeds: 12 characters into 8 bytes store 7 and report 12.
    return STATUS_SUCCESS;
}

STATUS FormatToBuffer(ULONG *length, char *buffer, size_t size, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    STATUS status = FormatToBufferV(length, buffer, size, format, arguments);
    va_end(arguments);
    return status;
}
