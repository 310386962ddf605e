/*
 * Grows a counted UTF-16 string item by item and turns hexadecimal ids into bytes. An append
 * measures the converted text, lets Extend make room and place the separator, writes behind the
 * current text, and finally calls Commit, which alone makes the new part count. A failure before
 * Commit therefore leaves the old text in force. Lengths are in bytes throughout, while pointers
 * step in 2-byte units.
 */
#include "OciContainerData.h"

#include <algorithm>
#include <cstring>

#include "Rtl.h"
#include "Trace.h"

namespace {
// The longest text an event's string field takes (it adds a terminator).
constexpr uint32_t OCI_TEXT_MAX_BYTES = 0xFFFC;
// The least capacity asked for, so that short first items do not each cause a new allocation.
constexpr uint32_t OCI_TEXT_FIRST_BYTES = 64;

// Gives 0 to 15, or -1 for any other character: 'a' and 'A' both give 10.
int HexValue(WCHAR c)
{
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

// The UTF-16 size of UTF-8 text.
STATUS ConvertedBytes(const char *utf8, uint32_t bytes, uint32_t *converted)
{
    ULONG produced = 0;
    // With no destination the call only measures: three ASCII characters give 6 bytes.
    STATUS status = RtlUTF8ToUnicodeN(nullptr, 0, &produced, utf8, bytes);
    *converted = produced;
    return status;
}
} // namespace

STATUS UnicodeStringToSha256Hash(PCUNICODE_STRING text, uint8_t (&hash)[OCI_ID_BYTES])
{
    // The length is checked before Buffer is read; a wrong length keeps the loop from running at
    // all.
    bool valid = text->Length == OCI_ID_HEX_CHARACTERS * sizeof(WCHAR);
    for (uint32_t i = 0; valid && i < OCI_ID_BYTES; i++) {
        const int high = HexValue(text->Buffer[2 * i]);
        const int low = HexValue(text->Buffer[2 * i + 1]);
        valid = high >= 0 && low >= 0;
        // The first character is the high half: "3f" gives 3 << 4 | 15, which is 0x3F. After a bad
        // pair the loop ends with hash partly written, so callers may use it only on success.
        hash[i] = uint8_t(high << 4 | low);
    }
    if (!valid) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Invalid Unicode hex string \"%wZ\"", text);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

OciTextList::~OciTextList()
{
    if (m_Text.Buffer != nullptr) {
        FreePool(m_Text.Buffer, POOL_TAG_OCI_TEXT);
    }
}

STATUS OciTextList::Reserve(uint32_t more)
{
    // Added in 32 bits, so 40000 and 40000 give 80000 and are refused instead of wrapping in 16
    // bits.
    const uint32_t needed = uint32_t(m_Text.Length) + more;
    if (needed > OCI_TEXT_MAX_BYTES) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (needed <= m_Text.MaximumLength) {
        return STATUS_SUCCESS;
    }
    // Doubles, but never below what is needed or above the limit: a capacity of 100 with 120
    // needed becomes 200, and 40000 becomes 65532, which still fits USHORT.
    const uint32_t capacity = std::max(
        needed, std::min(std::max(2u * m_Text.MaximumLength, OCI_TEXT_FIRST_BYTES), OCI_TEXT_MAX_BYTES));
    // The old buffer is kept until the new one exists, so a failed allocation loses nothing.
    auto *buffer = static_cast<WCHAR *>(AllocatePool(PagedPool, capacity, POOL_TAG_OCI_TEXT));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (m_Text.Buffer != nullptr) {
        std::memcpy(buffer, m_Text.Buffer, m_Text.Length);
        FreePool(m_Text.Buffer, POOL_TAG_OCI_TEXT);
    }
    m_Text.Buffer = buffer;
    m_Text.MaximumLength = USHORT(capacity);
    return STATUS_SUCCESS;
}

STATUS OciTextList::Extend(WCHAR separator, uint32_t bytes, WCHAR **at)
{
    // Only the text before the item matters: an empty item behind "a" still adds a separator,
    // while an empty first item adds none.
    const uint32_t separatorBytes = Empty() ? 0 : sizeof(WCHAR);
    STATUS status = Reserve(separatorBytes + bytes);
    if (QV_FAILED(status)) {
        return status;
    }
    *at = m_Text.Buffer + m_Text.Length / sizeof(WCHAR);
    if (separatorBytes != 0) {
        *(*at)++ = separator;
    }
    return STATUS_SUCCESS;
}

// end must point into the current buffer, so it has to come from the latest Extend, which may have
// moved the text.
void OciTextList::Commit(const WCHAR *end)
{
    m_Text.Length = USHORT((end - m_Text.Buffer) * sizeof(WCHAR));
}

STATUS OciTextList::Append(WCHAR separator, const OciTextList &item)
{
    WCHAR *at = nullptr;
    STATUS status = Extend(separator, item.m_Text.Length, &at);
    if (QV_SUCCESS(status)) {
        // An empty item may have no buffer at all, and memcpy must not be given a null pointer.
        if (item.m_Text.Length != 0) {
            std::memcpy(at, item.m_Text.Buffer, item.m_Text.Length);
        }
        Commit(at + item.m_Text.Length / sizeof(WCHAR));
    }
    return status;
}

// The texts below are converted once for their size first, so converting them into the room made
// cannot fail.
STATUS OciTextList::Append(WCHAR separator, const char *utf8, uint32_t bytes)
{
    uint32_t units = 0;
    STATUS status = ConvertedBytes(utf8, bytes, &units);
    if (QV_FAILED(status)) {
        return status;
    }
    WCHAR *at = nullptr;
    status = Extend(separator, units, &at);
    if (QV_SUCCESS(status)) {
        (void)RtlUTF8ToUnicodeN(at, units, nullptr, utf8, bytes);
        Commit(at + units / sizeof(WCHAR));
    }
    return status;
}

STATUS OciTextList::AppendKeyed(const char *key, uint32_t keyBytes, const char *value, uint32_t valueBytes)
{
    uint32_t keyUnits = 0, valueUnits = 0;
    STATUS status = ConvertedBytes(key, keyBytes, &keyUnits);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Error coverting key to unicode: %!STATUS!", status);
        return status;
    }
    status = ConvertedBytes(value, valueBytes, &valueUnits);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Error converting value to unicode: %!STATUS!", status);
        return status;
    }
    WCHAR *at = nullptr;
    // Room for key, colon and value is made in one step, so a pair is added whole or not at all:
    // "ab" and "c" need 4 + 2 + 2 bytes.
    status = Extend(u'|', keyUnits + sizeof(WCHAR) + valueUnits, &at);
    if (QV_SUCCESS(status)) {
        (void)RtlUTF8ToUnicodeN(at, keyUnits, nullptr, key, keyBytes);
        at += keyUnits / sizeof(WCHAR);
        *at++ = u':';
        (void)RtlUTF8ToUnicodeN(at, valueUnits, nullptr, value, valueBytes);
        Commit(at + valueUnits / sizeof(WCHAR));
    }
    return status;
}

STATUS OciTextList::Assign(const char *utf8, uint32_t bytes)
{
    uint32_t units = 0;
    STATUS status = ConvertedBytes(utf8, bytes, &units);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to convert string to unicode");
        return status;
    }
    // Cleared only after the text has been measured, so text that cannot be converted leaves the
    // old content. If making room fails after this, the list stays empty.
    Clear();
    WCHAR *at = nullptr;
    // The list is empty here, so the separator is never written.
    status = Extend(u'\0', units, &at);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to alloc unicode string");
        return status;
    }
    (void)RtlUTF8ToUnicodeN(at, units, nullptr, utf8, bytes);
    Commit(at + units / sizeof(WCHAR));
    return STATUS_SUCCESS;
}
