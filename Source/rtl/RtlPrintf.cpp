// printf into a UTF-16 counted string by way of the C library's vsnprintf on UTF-8 text.
#include <cstdio>
#include <cstring>
#include <memory>

#include "Rtl.h"
#include "Trace.h"
#include "WideChar.h"

namespace {
// Formats printf-style arguments into a caller's counted UTF-16 string. The wide format is encoded
// to UTF-8, vsnprintf renders into a pool work buffer sized from the destination, and the result
// is decoded into the destination, whose remaining bytes are zeroed. The variadic entry points
// only collect their arguments and forward them. Both temporary blocks are held by owners that
// return them to the pool under their allocation tag, so early returns release them too.
struct PoolDeleter {
    void operator()(char *block) const { FreePool(block, POOL_TAG_RTL_STRING); }
};
using PoolText = std::unique_ptr<char, PoolDeleter>;

// The format as UTF-8 in a new block.
STATUS ConvertFormat(const WCHAR *format, PoolText *out)
{
    ULONG formatBytes = ULONG(qv::wcslen(format) * sizeof(WCHAR));
    ULONG size = 0;
    // With no buffer this call only measures; size excludes the terminator.
    STATUS status = RtlUnicodeToUTF8N(nullptr, 0, &size, format, formatBytes);
    if (QV_FAILED(status)) {
        return status;
    }
    PoolText text(static_cast<char *>(AllocatePool(PagedPool, size_t(size) + 1, POOL_TAG_RTL_STRING)));
    if (!text) {
        return STATUS_NO_MEMORY;
    }
    // For an empty format the converter returns without writing anything, so the terminator has to
    // be in place already.
    text.get()[0] = 0;
    status = RtlUnicodeToUTF8N(text.get(), size + 1, &size, format, formatBytes);
    if (QV_FAILED(status)) {
        return status;
    }
    *out = std::move(text);
    return STATUS_SUCCESS;
}
} // namespace

STATUS RtlUnicodeStringVPrintfEx(PUNICODE_STRING destination, void *, ULONG, const WCHAR *format,
                                 va_list arguments)
{
    destination->Length = 0;
    // A unit count used as a byte count: MaximumLength 20 gives 10 bytes, so at most 9 bytes of
    // text, which decode to at most 9 units.
    size_t workSize = destination->MaximumLength / sizeof(WCHAR);
    PoolText work(static_cast<char *>(AllocatePool(PagedPool, workSize, POOL_TAG_RTL_STRING)));
    if (!work) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't allocate string");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PoolText utf8Format;
    STATUS status = ConvertFormat(format, &utf8Format);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Error during format string conversion: %x", unsigned(status));
        return status;
    }
    // The arguments reach the C library unconverted, so a plain %s reads char text, not WCHAR
    // text.
    int length = vsnprintf(work.get(), workSize, utf8Format.get(), arguments);
    if (length < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // vsnprintf returns the full length without the terminator, so a length equal to workSize
    // already means the text was cut.
    if (size_t(length) >= workSize) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "vsnprintf for size %d returned %d", int(workSize), length);
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The work buffer holds MaximumLength / 2 bytes, so the decoded text and its terminator fit.
    ANSI_STRING text{USHORT(length), USHORT(length + 1), work.get()};
    status = RtlAnsiStringToUnicodeString(destination, &text, false);
    if (QV_FAILED(status)) {
        return status;
    }
    memset(reinterpret_cast<char *>(destination->Buffer) + destination->Length, 0,
           destination->MaximumLength - destination->Length);
    return STATUS_SUCCESS;
}

STATUS RtlUnicodeStringPrintfEx(PUNICODE_STRING destination, void *reserved1, ULONG reserved2,
                                const WCHAR *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    STATUS status = RtlUnicodeStringVPrintfEx(destination, reserved1, reserved2, format, arguments);
    va_end(arguments);
    return status;
}

STATUS RtlUnicodeStringPrintf(PUNICODE_STRING destination, const WCHAR *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    STATUS status = RtlUnicodeStringVPrintfEx(destination, nullptr, 0, format, arguments);
    va_end(arguments);
    return status;
}
