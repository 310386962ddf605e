// Allocating conversions between UTF-8 text and UTF-16 counted strings.
#include <cstring>

#include "Rtl.h"
#include "SafeInt.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {
constexpr ULONG kUnit = sizeof(WCHAR);
constexpr ULONG kLargestUShort = 0xFFFF;

WCHAR *AllocateUnits(ULONG bytes)
{
    return static_cast<WCHAR *>(AllocatePool(PagedPool, bytes, POOL_TAG_STRHELP));
}
} // namespace

STATUS ConvertUTF8ToUnicodeString(PUNICODE_STRING *result, const char *utf8, ULONG utf8Bytes)
{
    ULONG size = 0;
    STATUS status = RtlUTF8ToUnicodeN(nullptr, 0, &size, utf8, utf8Bytes);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Error getting unicodeLength: %!STATUS!", status);
        return status;
    }
    ULONG needed;
    status = RtlULongAdd(size, kUnit, &needed);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't add space for UNICODE_NULL: %!STATUS!", status);
        return status;
    }
    if (needed > kLargestUShort) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't convert unicodeLength to USHORT: %!STATUS!",
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    PUNICODE_STRING string = AllocateUnicodeStringWithTag(needed / kUnit, PagedPool, POOL_TAG_STRHELP);
    if (string == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't allocate string");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG produced = 0;
    if (utf8Bytes != 0) {
        status = RtlUTF8ToUnicodeN(string->Buffer, string->MaximumLength, &produced, utf8, utf8Bytes);
        if (QV_FAILED(status)) {
            FreeAllocatedString(string);
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Error when doing RtlUTF8->Unicode conversion: %!STATUS!",
                     status);
            return status;
        }
    }
    string->Length = USHORT(produced);
    string->Buffer[produced / kUnit] = 0;
    *result = string;
    return STATUS_SUCCESS;
}

STATUS UTF8StringToUnicodeString(PUNICODE_STRING string, const char *utf8, ULONG utf8Bytes)
{
    ULONG size = 0;
    STATUS status = RtlUTF8ToUnicodeN(nullptr, 0, &size, utf8, utf8Bytes);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Error getting unicodeLength: %!STATUS!", status);
        return status;
    }
    ULONG needed;
    status = RtlULongAdd(size, kUnit, &needed);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't add space for ANSI_NULL: %!STATUS!", status);
        return status;
    }
    if (needed > kLargestUShort) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Buffer size too big to fit in USHORT: %!STATUS!",
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    WCHAR *buffer = AllocateUnits(needed);
    if (buffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't allocate buffer for unicode string");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG produced = 0;
    if (utf8Bytes != 0) {
        status = RtlUTF8ToUnicodeN(buffer, needed, &produced, utf8, utf8Bytes);
        if (QV_FAILED(status)) {
            FreePool(buffer, POOL_TAG_STRHELP);
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Error converting UTF8 to Unicode: %!STATUS!", status);
            return status;
        }
    }
    buffer[produced / kUnit] = 0;
    *string = UNICODE_STRING{USHORT(produced), USHORT(needed), buffer};
    return STATUS_SUCCESS;
}

STATUS CStringToUnicodeString(PUNICODE_STRING string, const char *utf8, ULONG utf8Bytes)
{
    ULONG size = 0;
    STATUS status = RtlUTF8ToUnicodeN(nullptr, 0, &size, utf8, utf8Bytes);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Error getting UTF16 bytes count: %!STATUS!", status);
        return status;
    }
    // Decoding stops at a zero byte and counts the zero unit it stores; that unit then serves
    // as the terminator. Otherwise room for one is added.
    bool endsAtZero = utf8Bytes != 0 && memchr(utf8, 0, utf8Bytes) != nullptr;
    ULONG needed = size;
    if (!endsAtZero) {
        status = RtlULongAdd(size, kUnit, &needed);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't add space for NULL terminator: %!STATUS!", status);
            return status;
        }
    }
    if (needed > kLargestUShort) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Buffer size too big to fit in USHORT: %!STATUS!",
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    WCHAR *buffer = AllocateUnits(needed);
    if (buffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't allocate buffer for unicode string");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG produced = 0;
    if (utf8Bytes != 0) {
        status = RtlUTF8ToUnicodeN(buffer, needed, &produced, utf8, utf8Bytes);
        if (QV_FAILED(status)) {
            FreePool(buffer, POOL_TAG_STRHELP);
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Error converting C string to UTF-16: %!STATUS!", status);
            return status;
        }
    }
    ULONG length = endsAtZero ? produced - kUnit : produced;
    buffer[length / kUnit] = 0;
    *string = UNICODE_STRING{USHORT(length), USHORT(needed), buffer};
    return STATUS_SUCCESS;
}

STATUS UnicodeStringToUTF8String(char **text, ULONG *length, PCUNICODE_STRING string)
{
    static const WCHAR kEmpty[1] = {0};
    const WCHAR *units = string->Buffer != nullptr ? string->Buffer : kEmpty;
    ULONG size = 0;
    STATUS status = RtlUnicodeToUTF8N(nullptr, 0, &size, units, string->Length);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Error getting buffer length: %!STATUS!", status);
        return status;
    }
    ULONG needed;
    status = RtlULongAdd(size, 1, &needed);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't add space for ANSI_NULL: %!STATUS!", status);
        return status;
    }
    auto *buffer = static_cast<char *>(AllocatePool(PagedPool, needed, POOL_TAG_STRHELP));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't allocate buffer for utf-8 string");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG produced = 0;
    if (string->Length != 0) {
        status = RtlUnicodeToUTF8N(buffer, needed, &produced, units, string->Length);
        if (QV_FAILED(status)) {
            FreePool(buffer, POOL_TAG_STRHELP);
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Error converting UTF8 to Unicode: %!STATUS!", status);
            return status;
        }
    }
    buffer[produced] = 0;
    *text = buffer;
    if (length != nullptr) {
        *length = produced;
    }
    return STATUS_SUCCESS;
}
