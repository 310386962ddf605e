// Case-insensitive substring search over counted strings.
#include <cstring>

#include "Rtl.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {
// Length and MaximumLength count bytes while Buffer is indexed in WCHAR units, so each step
// between the two goes through this factor.
constexpr size_t kUnit = sizeof(WCHAR);

// Unit index of the first case-insensitive occurrence of pattern, or -1. An empty pattern
// matches at the start.
long FindPattern(PCUNICODE_STRING string, PCUNICODE_STRING pattern)
{
    size_t units = string->Length / kUnit;
    size_t patternUnits = pattern->Length / kUnit;
    if (patternUnits > units) {
        return -1;
    }
    // The bound is inclusive so that a match at the very end is found: 5 units and a pattern of 2
    // try starts 0 to 3.
    for (size_t i = 0; i + patternUnits <= units; i++) {
        // The window is only a header over the string's own buffer; nothing is copied or freed.
        // Its length equals the pattern's, so the comparison depends on the characters alone.
        UNICODE_STRING window{pattern->Length, pattern->Length, string->Buffer + i};
        if (RtlEqualUnicodeString(&window, pattern, true)) {
            return long(i);
        }
    }
    return -1;
}
} // namespace

bool FindSubString(PCUNICODE_STRING string, PCUNICODE_STRING pattern)
{
    // A null argument gives the same false as a missing pattern; only the trace line tells them
    // apart.
    if (string == nullptr || pattern == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "FindSubString called with a NULL required argument");
        return false;
    }
    return FindPattern(string, pattern) >= 0;
}

STATUS FindAndExtractSubString(PCUNICODE_STRING string, PCUNICODE_STRING startPattern,
                               PCUNICODE_STRING endPattern, PUNICODE_STRING result)
{
    if (string == nullptr || startPattern == nullptr || result == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "FindAndExtractSubString called with a NULL required argument");
        return STATUS_INVALID_PARAMETER;
    }
    long start = FindPattern(string, startPattern);
    if (start < 0) {
        return STATUS_NOT_FOUND;
    }
    // A byte offset just behind the start pattern. In "key=abc;" with start pattern "key=", it is
    // 0 + 8, leaving 8 bytes in rest.
    size_t offset = size_t(start) * kUnit + startPattern->Length;
    UNICODE_STRING rest{USHORT(string->Length - offset), USHORT(string->MaximumLength - offset),
                        string->Buffer + offset / kUnit};
    STATUS status = RtlValidateUnicodeString(0, &rest);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed to validate string: %!STATUS!", status);
        return status;
    }
    size_t length = rest.Length;
    if (endPattern != nullptr) {
        // Searching rest instead of string ignores end patterns that occur before or inside the
        // start pattern. For "abc;" and ";" the index is 3, so length becomes 6 bytes. An empty
        // end pattern matches at 0 and yields empty text.
        long end = FindPattern(&rest, endPattern);
        if (end < 0) {
            return STATUS_NOT_FOUND;
        }
        length = size_t(end) * kUnit;
    }
    // length is a size_t, so 0xFFFE + 2 gives 0x10000 here instead of wrapping.
    if (length + kUnit > 0xFFFF) {
        // The whole of a maximal string: no room left for the terminator in a 16-bit length.
        return STATUS_INTEGER_OVERFLOW;
    }
    auto *buffer = static_cast<WCHAR *>(AllocatePool(PagedPool, length + kUnit, POOL_TAG_STRHELP));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't allocate string buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Empty text still gets a buffer holding just the terminator, so a successful result needs
    // freeing in that case too.
    if (length != 0) {
        memcpy(buffer, rest.Buffer, length);
    }
    buffer[length / kUnit] = 0;
    *result = UNICODE_STRING{USHORT(length), USHORT(length + kUnit), buffer};
    return STATUS_SUCCESS;
}
