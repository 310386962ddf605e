// Allocating conversions between UTF-8 text and UTF-16 counted strings.
#include <cstring>

#include "Rtl.h"
#include "SafeInt.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {
constexpr ULONG kUnit = sizeof(WCHAR);
constexpr ULONG kLargestUShort = 0xFFFF;

// What each UTF-8 to UTF-16 entry point logs when a step of the shared conversion fails; the
// texts differ between them and callers' logs depend on them.
struct Utf16Messages {
    const char *sizeQuery;
    const char *addTerminator;
    const char *tooLarge;
    const char *allocate;
    const char *convert;
};

constexpr Utf16Messages kToStringBlock{
    "Error getting unicodeLength: %!STATUS!",
    "Couldn't add space for UNICODE_NULL: %!STATUS!",
    "Couldn't convert unicodeLength to USHORT: %!STATUS!",
    "Couldn't allocate string",
    "Error when doing RtlUTF8->Unicode conversion: %!STATUS!",
};

constexpr Utf16Messages kToCallerHeader{
    "Error getting unicodeLength: %!STATUS!",          "Couldn't add space for ANSI_NULL: %!STATUS!",
    "Buffer size too big to fit in USHORT: %!STATUS!", "Couldn't allocate buffer for unicode string",
    "Error converting UTF8 to Unicode: %!STATUS!",
};

constexpr Utf16Messages kFromCString{
    "Error getting UTF16 bytes count: %!STATUS!",      "Couldn't add space for NULL terminator: %!STATUS!",
    "Buffer size too big to fit in USHORT: %!STATUS!", "Couldn't allocate buffer for unicode string",
    "Error converting C string to UTF-16: %!STATUS!",
};

// Where the terminated UTF-16 text was written: bytes is the room allocated (terminator
// included), length the text's bytes without the terminator.
struct Utf16Text {
    WCHAR *units;
    ULONG bytes;
    ULONG length;
};

// Sizes, allocates (through allocate(bytes), which returns the units to fill or null),
// converts and terminates. On a conversion failure release() gives the allocation back before
// the failure is logged. With zeroEnds, a zero byte inside the input ends the text: the decoder
// stores and counts its zero unit, which then serves as the terminator instead of added room.
template <typename Allocate, typename Release>
STATUS ConvertToUtf16(const char *utf8, ULONG utf8Bytes, bool zeroEnds, const Utf16Messages &messages,
                      Allocate allocate, Release release, Utf16Text *text)
{
    ULONG size = 0;
    STATUS status = RtlUTF8ToUnicodeN(nullptr, 0, &size, utf8, utf8Bytes);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, messages.sizeQuery, status);
        return status;
    }
    bool endsAtZero = zeroEnds && utf8Bytes != 0 && memchr(utf8, 0, utf8Bytes) != nullptr;
    ULONG needed = size;
    if (!endsAtZero) {
        status = RtlULongAdd(size, kUnit, &needed);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, messages.addTerminator, status);
            return status;
        }
    }
    if (needed > kLargestUShort) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, messages.tooLarge, STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    WCHAR *units = allocate(needed);
    if (units == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, messages.allocate);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG produced = 0;
    if (utf8Bytes != 0) {
        status = RtlUTF8ToUnicodeN(units, needed, &produced, utf8, utf8Bytes);
        if (QV_FAILED(status)) {
            release();
            QV_TRACE(TRACE_ERROR, FAC_SHARED, messages.convert, status);
            return status;
        }
    }
    ULONG length = endsAtZero ? produced - kUnit : produced;
    units[length / kUnit] = 0;
    *text = Utf16Text{units, needed, length};
    return STATUS_SUCCESS;
}

// The conversion into a new buffer of its own, for a caller-owned header.
STATUS ConvertToUtf16Buffer(PUNICODE_STRING string, const char *utf8, ULONG utf8Bytes, bool zeroEnds,
                            const Utf16Messages &messages)
{
    WCHAR *buffer = nullptr;
    auto allocate = [&buffer](ULONG bytes) {
        buffer = static_cast<WCHAR *>(AllocatePool(PagedPool, bytes, POOL_TAG_STRHELP));
        return buffer;
    };
    auto release = [&buffer] { FreePool(buffer, POOL_TAG_STRHELP); };
    Utf16Text text;
    STATUS status = ConvertToUtf16(utf8, utf8Bytes, zeroEnds, messages, allocate, release, &text);
    if (QV_FAILED(status)) {
        return status;
    }
    *string = UNICODE_STRING{USHORT(text.length), USHORT(text.bytes), text.units};
    return STATUS_SUCCESS;
}
} // namespace

STATUS ConvertUTF8ToUnicodeString(PUNICODE_STRING *result, const char *utf8, ULONG utf8Bytes)
{
    PUNICODE_STRING string = nullptr;
    auto allocate = [&string](ULONG bytes) -> WCHAR * {
        string = AllocateUnicodeStringWithTag(bytes / kUnit, PagedPool, POOL_TAG_STRHELP);
        return string != nullptr ? string->Buffer : nullptr;
    };
    auto release = [&string] { FreeAllocatedString(string); };
    Utf16Text text;
    STATUS status = ConvertToUtf16(utf8, utf8Bytes, false, kToStringBlock, allocate, release, &text);
    if (QV_FAILED(status)) {
        return status;
    }
    string->Length = USHORT(text.length);
    *result = string;
    return STATUS_SUCCESS;
}

STATUS UTF8StringToUnicodeString(PUNICODE_STRING string, const char *utf8, ULONG utf8Bytes)
{
    return ConvertToUtf16Buffer(string, utf8, utf8Bytes, false, kToCallerHeader);
}

STATUS CStringToUnicodeString(PUNICODE_STRING string, const char *utf8, ULONG utf8Bytes)
{
    return ConvertToUtf16Buffer(string, utf8, utf8Bytes, true, kFromCString);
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
