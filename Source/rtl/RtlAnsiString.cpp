// 8-bit counted strings, and their decoding into UTF-16.
#include <cstring>

#include "Rtl.h"

// Makes a view of the text without copying it, so the text must outlive the string. MaximumLength
// includes the terminator: "abc" gives 3 and 4.
void RtlInitAnsiString(PANSI_STRING string, const char *text)
{
    if (text == nullptr) {
        *string = ANSI_STRING{0, 0, nullptr};
        return;
    }
    size_t length = strnlen(text, 0xFFFF);
    // Too long for 16 bits: the view is cut to 65534 bytes, so Length + 1 still fits.
    if (length >= 0xFFFF) {
        *string = ANSI_STRING{0xFFFE, 0xFFFF, const_cast<char *>(text)};
        return;
    }
    *string = ANSI_STRING{USHORT(length), USHORT(length + 1), const_cast<char *>(text)};
}

// Only for a Buffer allocated under the string tag, not for one set by RtlInitAnsiString. Clearing
// the string leaves a second call nothing to free.
void RtlFreeAnsiString(PANSI_STRING string)
{
    if (string->Buffer != nullptr) {
        FreePool(string->Buffer, POOL_TAG_RTL_STRING);
    }
    *string = ANSI_STRING{0, 0, nullptr};
}

void RtlCopyString(PANSI_STRING destination, PCANSI_STRING source)
{
    if (source == nullptr) {
        destination->Length = 0;
        return;
    }
    // Text that does not fit is cut without a report, possibly inside a UTF-8 sequence, and no
    // terminator is added.
    USHORT count = source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength;
    if (count != 0) {
        memmove(destination->Buffer, source->Buffer, count);
    }
    destination->Length = count;
}

STATUS RtlAppendStringToString(PANSI_STRING destination, PCANSI_STRING source)
{
    if (source->Length == 0) {
        return STATUS_SUCCESS;
    }
    // Widened past 16 bits, so 65000 + 1000 gives 66000 and fails the test instead of wrapping to
    // 464.
    ULONG total = ULONG(destination->Length) + source->Length;
    if (total > destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // memmove also allows appending a string to itself.
    memmove(destination->Buffer + destination->Length, source->Buffer, source->Length);
    destination->Length = USHORT(total);
    return STATUS_SUCCESS;
}

char RtlUpperChar(char c)
{
    if (c >= 'a' && c <= 'z') {
        return char(c - 'a' + 'A');
    }
    if (c == 0x7F) {
        return 0;
    }
    return c;
}

namespace {
inline signed char FoldByte(char c, bool caseInsensitive)
{
    // Signed, so bytes from 0x80 up sort before ASCII: 0xC3 is -61 and comes before 'A' at 65.
    return static_cast<signed char>(caseInsensitive ? RtlUpperChar(c) : c);
}
} // namespace

LONG RtlCompareString(PCANSI_STRING a, PCANSI_STRING b, bool caseInsensitive)
{
    USHORT shorter = a->Length < b->Length ? a->Length : b->Length;
    for (USHORT i = 0; i < shorter; i++) {
        int difference = FoldByte(a->Buffer[i], caseInsensitive) - FoldByte(b->Buffer[i], caseInsensitive);
        if (difference != 0) {
            return difference;
        }
    }
    // Equal up to the shorter length, so the shorter string sorts first: "ab" against "abcd" gives
    // -2.
    return LONG(a->Length) - LONG(b->Length);
}

bool RtlEqualString(PCANSI_STRING a, PCANSI_STRING b, bool caseInsensitive)
{
    if (a->Length != b->Length) {
        return false;
    }
    for (USHORT i = 0; i < a->Length; i++) {
        if (FoldByte(a->Buffer[i], caseInsensitive) != FoldByte(b->Buffer[i], caseInsensitive)) {
            return false;
        }
    }
    return true;
}

STATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source, bool allocate)
{
    // Every byte decodes to at most one unit (a 4-byte sequence to two), so twice the byte
    // count plus a terminator is always enough; the limit keeps that within 16 bits.
    constexpr USHORT kLongestSource = 32766;
    if (source->Length > kLongestSource) {
        return STATUS_INVALID_PARAMETER_2;
    }
    USHORT needed = USHORT(2 * source->Length + sizeof(WCHAR));
    // Work on a copy, so a failure leaves destination's fields unchanged.
    UNICODE_STRING result = *destination;
    if (allocate) {
        result.Buffer = static_cast<WCHAR *>(AllocatePool(PagedPool, needed, POOL_TAG_RTL_STRING));
        if (result.Buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        result.MaximumLength = needed;
    } else if (destination->MaximumLength < needed) {
        // The worst case is required even when the text decodes shorter: a 3-byte euro sign needs
        // 8 bytes here but produces 2.
        return STATUS_BUFFER_OVERFLOW;
    }
    ULONG produced = 0;
    if (source->Length != 0) {
        STATUS status =
            RtlUTF8ToUnicodeN(result.Buffer, result.MaximumLength, &produced, source->Buffer, source->Length);
        if (QV_FAILED(status)) {
            if (allocate) {
                FreePool(result.Buffer, POOL_TAG_RTL_STRING);
            }
            return status;
        }
    }
    result.Length = USHORT(produced);
    // In bounds, because at most Length units are produced and needed has room for one more.
    result.Buffer[produced / sizeof(WCHAR)] = 0;
    *destination = result;
    return STATUS_SUCCESS;
}
