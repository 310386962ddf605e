#include "StringOrHex.h"

#include "Pool.h"
#include "Rtl.h"
#include "StrHelp.h"

STATUS CStringToUnicodeStringOrHex(PUNICODE_STRING string, const char *bytes, ULONG length)
{
    STATUS status = CStringToUnicodeString(string, bytes, length);
    if (status != STATUS_UNSUCCESSFUL) {
        return status;
    }
    // Four bytes of UTF-16 per byte must still fit a counted string's 16-bit length.
    const size_t textBytes = size_t(length) * 4;
    if (textBytes > 0xFFFC) {
        return STATUS_INTEGER_OVERFLOW;
    }
    auto *units = static_cast<WCHAR *>(AllocatePool(PagedPool, textBytes + sizeof(WCHAR), POOL_TAG_STRHELP));
    if (units == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    static constexpr char16_t DIGITS[] = u"0123456789ABCDEF";
    for (ULONG i = 0; i < length; i++) {
        const auto byte = uint8_t(bytes[i]);
        units[2 * i] = DIGITS[byte >> 4];
        units[2 * i + 1] = DIGITS[byte & 0xF];
    }
    units[2 * size_t(length)] = 0;
    *string = UNICODE_STRING{USHORT(textBytes), USHORT(textBytes), units};
    return STATUS_SUCCESS;
}

STATUS CStringToUnicodeStringOrHexIn(PUNICODE_STRING string, const char *bytes, ULONG length, WCHAR *room,
                                     ULONG roomUnits, bool *allocated)
{
    *allocated = false;
    ULONG produced = 0;
    // UTF-8 never takes more UTF-16 units than it has bytes; one more holds the terminator. Text
    // that is not UTF-8 goes the allocating way, which logs the failure and makes the hex form.
    if (size_t(length) + 1 <= roomUnits &&
        QV_SUCCESS(RtlUTF8ToUnicodeN(room, roomUnits * ULONG(sizeof(WCHAR)), &produced, bytes, length))) {
        // A NUL in the bytes ends the text: the decoder stopped there and stored it last.
        const bool endsAtZero = produced != 0 && room[produced / sizeof(WCHAR) - 1] == 0;
        const ULONG textBytes = endsAtZero ? produced - ULONG(sizeof(WCHAR)) : produced;
        room[textBytes / sizeof(WCHAR)] = 0;
        *string = UNICODE_STRING{USHORT(textBytes), USHORT(textBytes + sizeof(WCHAR)), room};
        return STATUS_SUCCESS;
    }
    *allocated = true;
    return CStringToUnicodeStringOrHex(string, bytes, length);
}

void FreeConvertedString(PUNICODE_STRING string)
{
    FreePool(string->Buffer, POOL_TAG_STRHELP);
    *string = UNICODE_STRING{0, 0, nullptr};
}
