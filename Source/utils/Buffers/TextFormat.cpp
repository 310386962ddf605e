/*
 * Appends hex, decimal and fixed-layout text to a UNICODE_STRING whose buffer the caller supplies.
 * Space is checked before the first unit is written, so a refused call leaves the string as it
 * was. Writing goes through Appender, which starts at the current Length and updates it with each
 * unit. The fixed layouts are first printed as narrow text and then widened by WriteFixedText,
 * which accepts only an empty string. The last two functions compute the bytes that the
 * colon-separated form needs.
 */
#include "TextFormat.h"

#include <cstdio>

#include "SafeInt.h"
#include "Trace.h"

namespace {
constexpr uint32_t MAXIMUM_TRANSLATED_BYTES = 0xFFFE;
constexpr uint32_t LENGTH_ERROR = 0xFFFFFFFF;
constexpr char UPPER_HEX[] = "0123456789ABCDEF";
constexpr char LOWER_HEX[] = "0123456789abcdef";

// Writes units at the string's end; each unit is checked against MaximumLength first.
class Appender {
public:
    // Length counts bytes and m_Position counts units: a Length of 6 starts at unit 3.
    explicit Appender(UNICODE_STRING *string) : m_String(string), m_Position(string->Length / sizeof(WCHAR))
    {}

    // Bytes between Length and MaximumLength (0 for a malformed or bufferless string).
    static uint32_t Room(const UNICODE_STRING *string)
    {
        if (string->Buffer == nullptr || string->Length >= string->MaximumLength) {
            return 0;
        }
        return string->MaximumLength - string->Length;
    }

    bool Put(WCHAR unit)
    {
        // MaximumLength is itself a USHORT, so passing this test also keeps the narrowed Length
        // below from wrapping. The callers ignore the result because they have checked the space
        // beforehand.
        if ((m_Position + 1) * sizeof(WCHAR) > m_String->MaximumLength) {
            return false;
        }
        m_String->Buffer[m_Position++] = unit;
        m_String->Length = USHORT(m_Position * sizeof(WCHAR));
        return true;
    }

    // The high four bits come first, so 0x3F gives 3 and then F.
    void PutHexPair(uint8_t byte, const char *digits)
    {
        Put(WCHAR(digits[byte >> 4]));
        Put(WCHAR(digits[byte & 0xF]));
    }

    // The uncounted terminator, when it fits.
    void Terminate()
    {
        if ((m_Position + 1) * sizeof(WCHAR) <= m_String->MaximumLength) {
            m_String->Buffer[m_Position] = 0;
        }
    }

private:
    UNICODE_STRING *m_String;
    uint32_t m_Position;
};

// needed is 64 bits wide so that a caller's count x 4 or x 6 cannot wrap to a small number and
// pass.
bool HasRoom(const UNICODE_STRING *string, uint64_t needed, const char *message)
{
    if (Appender::Room(string) < needed) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, message, STATUS_INSUFFICIENT_RESOURCES);
        return false;
    }
    return true;
}

// Tests the whole buffer, not the space left, which suffices because WriteFixedText refuses a
// string that already holds text.
bool HasMaximumLength(const UNICODE_STRING *string, uint32_t needed)
{
    if (string->Buffer == nullptr || string->MaximumLength < needed) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Checking MaximumLength failed");
        return false;
    }
    return true;
}

// Appends text of exactly the expected length. The result must be that text alone: appended
// to earlier text it would not be a GUID or a channel file name.
STATUS WriteFixedText(UNICODE_STRING *string, const char *text, int textLength, uint32_t expectedBytes,
                      const char *failure)
{
    // A negative length is tested first, since the cast would make it huge. The exact comparison
    // also rejects text in which a field outgrew its width. The last term is true for every Length
    // other than 0.
    if (textLength < 0 || uint32_t(textLength) * sizeof(WCHAR) != expectedBytes ||
        uint32_t(string->Length) + expectedBytes > expectedBytes) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "%s", failure);
        return STATUS_UNSUCCESSFUL;
    }
    Appender out(string);
    for (int i = 0; i < textLength; i++) {
        out.Put(WCHAR(uint8_t(text[i])));
    }
    out.Terminate();
    return STATUS_SUCCESS;
}
} // namespace

STATUS TranslateBufferToUnicodeString(const uint8_t *bytes, uint32_t count, UNICODE_STRING *string)
{
    if (count > MAXIMUM_TRANSLATED_BYTES) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Maximum buffer length check failed:%!STATUS!",
                 STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    // Three bytes 0A 1B FF become 0A:1B:FF, which is 8 units or 16 bytes; the terminator makes it
    // 18, or 3 x 6.
    if (!HasRoom(string, uint64_t(count) * 6, "Buffer length check failed:%!STATUS!")) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Appender out(string);
    for (uint32_t i = 0; i < count; i++) {
        if (i != 0) {
            out.Put(u':');
        }
        out.PutHexPair(bytes[i], UPPER_HEX);
    }
    out.Terminate();
    return STATUS_SUCCESS;
}

STATUS AddIntegerToUnicodeString(const uint8_t *bytes, uint32_t count, UNICODE_STRING *string)
{
    if (!HasRoom(string, uint64_t(count) * 4, "Buffer length check failed:%!STATUS!")) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Appender out(string);
    // Runs from the last byte down, so a little-endian integer reads highest digit first: bytes 34
    // 12 give 1234. No terminator is written.
    for (uint32_t i = count; i > 0; i--) {
        out.PutHexPair(bytes[i - 1], LOWER_HEX);
    }
    return STATUS_SUCCESS;
}

STATUS AddCHARToUnicodeString(char character, UNICODE_STRING *string)
{
    if (!HasRoom(string, sizeof(WCHAR), "Buffer length check failed:%!STATUS!")) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The cast through uint8_t prevents sign extension: a char of 0xE9 becomes 0x00E9, not 0xFFE9.
    Appender(string).Put(WCHAR(uint8_t(character)));
    return STATUS_SUCCESS;
}

STATUS AddDecimalIntegerToUnicodeString(uint32_t value, uint32_t width, UNICODE_STRING *string)
{
    if (!HasRoom(string, uint64_t(width) * 2, "Buffer length check failed: %!STATUS!")) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A 32-bit value has at most 10 digits; wider fields are zero-padded, narrower ones drop
    // the higher digits.
    constexpr uint32_t MAXIMUM_DIGITS = 10;
    WCHAR digits[MAXIMUM_DIGITS];
    // Digits are stored lowest first, and the loop below reads them backwards from width. The
    // value 1234 gives 001234 for width 6 and 34 for width 2.
    for (uint32_t i = 0; i < MAXIMUM_DIGITS; i++) {
        digits[i] = WCHAR(u'0' + value % 10);
        value /= 10;
    }
    Appender out(string);
    for (uint32_t position = width; position > 0; position--) {
        out.Put(position <= MAXIMUM_DIGITS ? digits[position - 1] : u'0');
    }
    return STATUS_SUCCESS;
}

STATUS TranslateGuidToUnicodeString(const GUID *guid, UNICODE_STRING *string)
{
    if (!HasMaximumLength(string, GUID_TEXT_BYTES + sizeof(WCHAR))) {
        return STATUS_INVALID_PARAMETER;
    }
    // The layout has 38 characters, so 48 bytes hold it with its terminator.
    char text[48];
    int length =
        std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid->Data1,
                      guid->Data2, guid->Data3, guid->Data4[0], guid->Data4[1], guid->Data4[2],
                      guid->Data4[3], guid->Data4[4], guid->Data4[5], guid->Data4[6], guid->Data4[7]);
    return WriteFixedText(string, text, length, GUID_TEXT_BYTES, "Failed to convert GUID to unicode string");
}

STATUS TranslateChannelVersionsToUnicodeString(uint32_t first, uint32_t second, UNICODE_STRING *string)
{
    // 19 units of 2 bytes: two 8-digit hex numbers, two braces and a dash.
    constexpr uint32_t TEXT_BYTES = 38;
    if (!HasMaximumLength(string, TEXT_BYTES + sizeof(WCHAR))) {
        return STATUS_INVALID_PARAMETER;
    }
    char text[32];
    int length = std::snprintf(text, sizeof(text), "{%08x-%08x}", first, second);
    return WriteFixedText(string, text, length, TEXT_BYTES,
                          "Failed to convert Channel Versions to unicode string");
}

STATUS TranslateChannelRecordToUnicodeString(uint32_t channel, uint32_t firstVersion, uint32_t secondVersion,
                                             UNICODE_STRING *string)
{
    constexpr uint32_t TEXT_BYTES = 64;
    if (!HasMaximumLength(string, TEXT_BYTES + sizeof(WCHAR))) {
        return STATUS_INVALID_PARAMETER;
    }
    char text[48];
    // %08u sets only a minimum width. Numbers up to 99999999 give 32 units, or 64 bytes; a larger
    // one adds a digit, and WriteFixedText then returns STATUS_UNSUCCESSFUL. The longest result,
    // 38 characters, still fits in text.
    int length =
        std::snprintf(text, sizeof(text), "C-%08u-%08u-%08u.sys", channel, firstVersion, secondVersion);
    return WriteFixedText(string, text, length, TEXT_BYTES,
                          "Failed to convert Channel Record to unicode string");
}

namespace {
// 6 x count as (count x 2) x 3, each step checked.
STATUS SixTimes(uint32_t count, uint32_t *result)
{
    uint32_t doubled;
    if (QV_FAILED(RtlULongMult(count, 2, &doubled))) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "RtlULongMult(1) failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (QV_FAILED(RtlULongMult(doubled, 3, result))) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "RtlULongMult(2) failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}
} // namespace

// Three bytes need 18 - 2 = 16 bytes, terminator not included. A count of 0 fails in the
// subtraction and gives LENGTH_ERROR, which callers must test for before using the result as a
// size.
uint32_t GetStringLengthForBuffer(uint32_t count)
{
    uint32_t withSeparators;
    if (QV_FAILED(SixTimes(count, &withSeparators))) {
        return LENGTH_ERROR;
    }
    uint32_t length;
    if (QV_FAILED(RtlULongSub(withSeparators, sizeof(WCHAR), &length))) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "RtlULongSub failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return LENGTH_ERROR;
    }
    return length;
}

// The last byte has no separator after it, and that unit pays for the terminator, so three bytes
// need 18. Here a count of 0 gives 0, not LENGTH_ERROR.
uint32_t GetStringLengthForBufferWithNull(uint32_t count)
{
    uint32_t length;
    return QV_FAILED(SixTimes(count, &length)) ? LENGTH_ERROR : length;
}
