// Numbers and GUIDs to and from UTF-16 text. Digits are produced and read by hand so the
// result never depends on the C library's locale.
#include <charconv>

#include "Rtl.h"

namespace {
// Converts integers and GUIDs to and from UTF-16 text. Both integer formatters go through one
// helper that builds ASCII digits on the stack and has RtlAnsiStringToUnicodeString widen them
// into the caller's buffer, while the parser walks the units itself through DigitValue. GUID text
// has a single 38-unit layout, written front to back by WriteHex and read at fixed offsets by
// ReadHex. Calls share no state, and only the allocating GUID form takes a pool block that the
// caller then owns.
constexpr size_t kUnit = sizeof(WCHAR);

// Value of a digit unit in bases up to 36, or 36 for anything that is no digit.
ULONG DigitValue(WCHAR c)
{
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'A' && c <= u'Z') {
        return c - u'A' + 10;
    }
    if (c >= u'a' && c <= u'z') {
        return c - u'a' + 10;
    }
    // 36 is at or above every base the callers use, so one range test rejects both foreign
    // characters and digits too large for the base.
    return 36;
}

// Places short ASCII text in the caller's buffer, decoded as by RtlAnsiStringToUnicodeString
// without allocation.
STATUS IntegerToUnicodeString(ULONGLONG value, ULONG base, size_t longest, PUNICODE_STRING string)
{
    int radix;
    if (base == 0 || base == 10) {
        radix = 10;
    } else if (base == 16) {
        radix = 16;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    if (string == nullptr || string->Buffer == nullptr) {
        return STATUS_INVALID_ADDRESS;
    }
    // The longest text is 2^64-1 in base 10, which takes 20 digits, so to_chars cannot run out of
    // room here.
    char text[24];
    char *end = std::to_chars(text, text + sizeof(text), value, radix).ptr;
    for (char *p = text; p != end; p++) {
        // to_chars writes hex letters in lower case, so 255 in base 16 arrives as "ff" and leaves
        // as "FF".
        if (*p >= 'a' && *p <= 'f') {
            *p = char(*p - 'a' + 'A');
        }
    }
    size_t length = size_t(end - text);
    if (length > longest) {
        return STATUS_INVALID_PARAMETER_1;
    }
    ANSI_STRING ansi{USHORT(length), USHORT(length + 1), text};
    return RtlAnsiStringToUnicodeString(string, &ansi, false);
}

// Reads `count` hex digits; false when any unit is not one.
bool ReadHex(const WCHAR *text, size_t count, uint32_t *value)
{
    // Gathered locally so that *value stays untouched when a bad digit turns up. The 32 bits hold
    // at most eight digits.
    uint32_t result = 0;
    for (size_t i = 0; i < count; i++) {
        ULONG digit = DigitValue(text[i]);
        if (digit >= 16) {
            return false;
        }
        result = (result << 4) | digit;
    }
    *value = result;
    return true;
}

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes `count` lower-case hex digits of value, most significant first.
WCHAR *WriteHex(WCHAR *out, uint32_t value, size_t count)
{
    // The lowest digit comes off first, so the field is filled from its right end: 0x2F with count
    // 2 stores 'f', then '2'. Small values are padded with zeros.
    for (size_t i = count; i > 0; i--) {
        out[i - 1] = WCHAR(kLowerHex[value & 0xF]);
        value >>= 4;
    }
    return out + count;
}
} // namespace

STATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, ULONG *value)
{
    if (base != 0 && base != 2 && base != 8 && base != 10 && base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    if (value == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    // A null string or buffer makes both pointers null, so no loop runs and the result is 0 with
    // success.
    const WCHAR *p = string != nullptr ? string->Buffer : nullptr;
    const WCHAR *end = p != nullptr ? p + string->Length / kUnit : nullptr;
    while (p != end && *p <= u' ') {
        p++;
    }
    // The sign is applied at the end by unsigned negation, so "-1" yields 0xFFFFFFFF.
    bool negative = false;
    if (p != end && (*p == u'+' || *p == u'-')) {
        negative = *p == u'-';
        p++;
    }
    // A prefix is recognised only for base 0 and only in lower case: "0x1F" then gives 31, whereas
    // with base 16 parsing stops at the 'x' and gives 0.
    if (base == 0) {
        base = 10;
        if (end - p >= 2 && p[0] == u'0') {
            switch (p[1]) {
            case u'b':
                base = 2;
                break;
            case u'o':
                base = 8;
                break;
            case u'x':
                base = 16;
                break;
            default:
                break;
            }
            if (base != 10) {
                p += 2;
            }
        }
    }
    ULONG result = 0;
    for (; p != end; p++) {
        ULONG digit = DigitValue(*p);
        // The first unit that is no digit ends the number without an error, so "12ab" in base 10
        // gives 12.
        if (digit >= base) {
            break;
        }
        result = result * base + digit;
    }
    *value = negative ? ULONG(0) - result : result;
    return STATUS_SUCCESS;
}

STATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string)
{
    return IntegerToUnicodeString(value, base, 10, string);
}

STATUS RtlInt64ToUnicodeString(ULONGLONG value, ULONG base, PUNICODE_STRING string)
{
    return IntegerToUnicodeString(value, base, 20, string);
}

STATUS RtlStringFromGUIDEx(const GUID *guid, PUNICODE_STRING string, bool allocate)
{
    // RTL_GUID_STRING_BYTES leaves out the terminator, which is written as well and so needs one
    // more unit.
    constexpr USHORT kSize = RTL_GUID_STRING_BYTES + kUnit;
    WCHAR *buffer;
    if (allocate) {
        buffer = static_cast<WCHAR *>(AllocatePool(PagedPool, kSize, POOL_TAG_RTL_STRING));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
    } else {
        if (string->MaximumLength < kSize) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        buffer = string->Buffer;
    }
    WCHAR *out = buffer;
    *out++ = u'{';
    out = WriteHex(out, guid->Data1, 8);
    *out++ = u'-';
    out = WriteHex(out, guid->Data2, 4);
    *out++ = u'-';
    out = WriteHex(out, guid->Data3, 4);
    *out++ = u'-';
    // Data4 is printed byte by byte in memory order, with the last dash after its second byte.
    for (size_t i = 0; i < sizeof(guid->Data4); i++) {
        if (i == 2) {
            *out++ = u'-';
        }
        out = WriteHex(out, guid->Data4[i], 2);
    }
    *out++ = u'}';
    *out = 0;
    string->Buffer = buffer;
    string->Length = RTL_GUID_STRING_BYTES;
    // A caller's own buffer keeps the capacity it came with.
    if (allocate) {
        string->MaximumLength = kSize;
    }
    return STATUS_SUCCESS;
}

STATUS RtlStringFromGUID(const GUID *guid, PUNICODE_STRING string)
{
    return RtlStringFromGUIDEx(guid, string, true);
}

STATUS RtlGUIDFromString(PCUNICODE_STRING string, GUID *guid)
{
    if (string == nullptr || string->Length != RTL_GUID_STRING_BYTES || string->Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const WCHAR *t = string->Buffer;
    if (t[0] != u'{' || t[9] != u'-' || t[14] != u'-' || t[19] != u'-' || t[24] != u'-' || t[37] != u'}') {
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t data1, data2, data3;
    if (!ReadHex(t + 1, 8, &data1) || !ReadHex(t + 10, 4, &data2) || !ReadHex(t + 15, 4, &data3)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Unit offset of each Data4 byte's first digit. The step from 22 to 25 skips the dash at 24.
    static constexpr size_t kByteOffsets[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    uint8_t data4[8];
    for (size_t i = 0; i < 8; i++) {
        uint32_t byte;
        if (!ReadHex(t + kByteOffsets[i], 2, &byte)) {
            return STATUS_INVALID_PARAMETER;
        }
        data4[i] = uint8_t(byte);
    }
    // Stored only after every field has parsed, so a malformed string leaves *guid unchanged.
    guid->Data1 = data1;
    guid->Data2 = uint16_t(data2);
    guid->Data3 = uint16_t(data3);
    for (size_t i = 0; i < 8; i++) {
        guid->Data4[i] = data4[i];
    }
    return STATUS_SUCCESS;
}
