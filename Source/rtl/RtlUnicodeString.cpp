// UTF-16 counted strings: initialise, copy, append, compare, duplicate, encode to UTF-8.
#include <cstring>

#include "Rtl.h"
#include "WideChar.h"

namespace {
// Sets up, copies, joins, compares and converts counted UTF-16 strings. The initialisers only
// point a string at existing text, copy and append write into the destination's own capacity, and
// duplication and the allocating conversion take pool blocks that pass to the caller. Lengths are
// byte counts throughout, so they are divided by the unit size before indexing. Writers add a
// terminator only where there is room or where they have reserved it, so readers must go by
// Length.
constexpr size_t kUnit = sizeof(WCHAR);
constexpr size_t kLongestInitUnits = RTL_MAX_INIT_UNICODE_BYTES / kUnit;

inline WCHAR FoldUnit(WCHAR c, bool caseInsensitive)
{
    return caseInsensitive ? RtlUpcaseUnicodeChar(c) : c;
}

// Terminates the text when the buffer has room behind it.
inline void TerminateIfRoom(PUNICODE_STRING string)
{
    // Text that fills the buffer stays unterminated: with Length 8 and MaximumLength 8 nothing is
    // written.
    if (ULONG(string->Length) + kUnit <= string->MaximumLength) {
        string->Buffer[string->Length / kUnit] = 0;
    }
}

// Appends bytes of text at the destination's last whole unit. The room is judged on the full
// Length, half unit included.
STATUS AppendUnits(PUNICODE_STRING destination, const WCHAR *text, size_t bytes)
{
    // All or nothing: when the text does not fit, the destination keeps its old contents and
    // Length.
    if (destination->Length + bytes > destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Rounds an odd Length down: with Length 5 and 4 bytes to add, room is checked for 9, the copy
    // starts at byte 4 and the new Length is 8.
    size_t start = destination->Length & ~size_t(1);
    if (bytes != 0) {
        // memmove, because the source may overlap the destination, as when a string is appended to
        // itself.
        memmove(reinterpret_cast<char *>(destination->Buffer) + start, text, bytes);
    }
    destination->Length = USHORT(start + bytes);
    TerminateIfRoom(destination);
    return STATUS_SUCCESS;
}
} // namespace

void RtlInitUnicodeString(PUNICODE_STRING string, const WCHAR *text)
{
    if (text == nullptr) {
        *string = UNICODE_STRING{0, 0, nullptr};
        return;
    }
    // Longer text is silently cut at the limit, whereas RtlInitUnicodeStringEx refuses it. The
    // string borrows the caller's text, which must outlive it and must not be passed to
    // RtlFreeUnicodeString.
    size_t units = qv::wcsnlen(text, kLongestInitUnits);
    USHORT length = USHORT(units * kUnit);
    *string = UNICODE_STRING{length, USHORT(length + kUnit), const_cast<WCHAR *>(text)};
}

STATUS RtlInitUnicodeStringEx(PUNICODE_STRING string, const WCHAR *text)
{
    if (text == nullptr) {
        *string = UNICODE_STRING{0, 0, nullptr};
        return STATUS_SUCCESS;
    }
    // Looks one unit past the limit, to tell text of exactly the longest length from text that is
    // too long.
    size_t units = qv::wcsnlen(text, kLongestInitUnits + 1);
    if (units > kLongestInitUnits) {
        return STATUS_NAME_TOO_LONG;
    }
    USHORT length = USHORT(units * kUnit);
    *string = UNICODE_STRING{length, USHORT(length + kUnit), const_cast<WCHAR *>(text)};
    return STATUS_SUCCESS;
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source)
{
    if (source == nullptr) {
        destination->Length = 0;
        return;
    }
    USHORT count = source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength;
    // Truncation keeps whole units: a 10-byte source and MaximumLength 7 give a count of 7,
    // rounded to 6, and no terminator since 8 bytes would be needed.
    count &= USHORT(~1u);
    if (count != 0) {
        memmove(destination->Buffer, source->Buffer, count);
    }
    destination->Length = count;
    TerminateIfRoom(destination);
}

void RtlFreeUnicodeString(PUNICODE_STRING string)
{
    // The buffer must be a pool block with this tag. Clearing the string afterwards means a second
    // call finds a null buffer and frees nothing.
    if (string->Buffer != nullptr) {
        FreePool(string->Buffer, POOL_TAG_RTL_STRING);
    }
    *string = UNICODE_STRING{0, 0, nullptr};
}

STATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, const WCHAR *text)
{
    if (text == nullptr) {
        return STATUS_SUCCESS;
    }
    UNICODE_STRING source;
    // Text too long for a counted string is reported as a lack of room, not as a name that is too
    // long.
    if (QV_FAILED(RtlInitUnicodeStringEx(&source, text))) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return AppendUnits(destination, source.Buffer, source.Length);
}

STATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source)
{
    // Returns before AppendUnits, so an empty source neither adds a terminator nor rounds an odd
    // Length.
    if (source->Length == 0) {
        return STATUS_SUCCESS;
    }
    return AppendUnits(destination, source->Buffer, source->Length);
}

STATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source, bool allocate)
{
    // The encoder refuses a null text pointer even for zero bytes, so an empty string without a
    // buffer is given this text.
    static const WCHAR kEmpty[1] = {0};
    const WCHAR *text = source->Buffer != nullptr ? source->Buffer : kEmpty;
    ULONG textBytes = source->Length & ~1u;
    ULONG needed = 0;
    // Measures first. The encoder stops at a zero unit, so anything behind an embedded zero is
    // left out of both size and output.
    STATUS status = RtlUnicodeToUTF8N(nullptr, 0, &needed, text, textBytes);
    if (QV_FAILED(status)) {
        return status;
    }
    if (allocate) {
        // Sized by the UTF-8 length rather than the unit count, so that text outside ASCII (file
        // names, user names) converts instead of failing for want of room.
        ULONG size = needed + 1;
        // MaximumLength is 16 bits wide, so the limit is 65534 bytes of text plus the terminator.
        if (size > 0xFFFF) {
            destination->Buffer = nullptr;
            return STATUS_BUFFER_TOO_SMALL;
        }
        char *buffer = static_cast<char *>(AllocatePool(PagedPool, size, POOL_TAG_RTL_STRING));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        destination->Buffer = buffer;
        destination->MaximumLength = USHORT(size);
    } else if (destination->MaximumLength == 0) {
        // A destination with no capacity at all gets a different status from one that is merely
        // too short.
        return STATUS_BUFFER_OVERFLOW;
    } else if (destination->MaximumLength <= needed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG produced = 0;
    // Empty text skips the encoder but is still terminated below.
    if (textBytes != 0) {
        status =
            RtlUnicodeToUTF8N(destination->Buffer, destination->MaximumLength, &produced, text, textBytes);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    destination->Length = USHORT(produced);
    destination->Buffer[produced] = 0;
    return STATUS_SUCCESS;
}

STATUS RtlValidateUnicodeString(ULONG flags, PCUNICODE_STRING string)
{
    if (flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // A null string counts as valid; RtlDuplicateUnicodeString relies on this and treats a null
    // source as empty.
    if (string == nullptr) {
        return STATUS_SUCCESS;
    }
    if ((string->Length & 1) != 0 || (string->MaximumLength & 1) != 0 ||
        string->MaximumLength < string->Length || (string->Length != 0 && string->Buffer == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

STATUS RtlDuplicateUnicodeString(ULONG flags, PCUNICODE_STRING source, PUNICODE_STRING destination)
{
    constexpr ULONG kTerminate = RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE;
    constexpr ULONG kAllocateEmpty = RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING;
    // Allocating for an empty source is allowed only together with termination, so the block
    // requested below is never zero bytes long.
    if (flags > (kTerminate | kAllocateEmpty) || destination == nullptr ||
        ((flags & kAllocateEmpty) != 0 && (flags & kTerminate) == 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    STATUS status = RtlValidateUnicodeString(0, source);
    if (QV_FAILED(status)) {
        return status;
    }
    USHORT length = source != nullptr ? source->Length : 0;
    if (length == 0 && (flags & kAllocateEmpty) == 0) {
        *destination = UNICODE_STRING{0, 0, nullptr};
        return STATUS_SUCCESS;
    }
    bool terminate = (flags & kTerminate) != 0;
    // Checked before the terminator's two bytes are added to a 16-bit size.
    if (terminate && length > RTL_MAX_INIT_UNICODE_BYTES) {
        return STATUS_NAME_TOO_LONG;
    }
    USHORT size = USHORT(length + (terminate ? kUnit : 0));
    // The caller owns this block; its tag is the one RtlFreeUnicodeString passes.
    auto *buffer = static_cast<WCHAR *>(AllocatePool(PagedPool, size, POOL_TAG_RTL_STRING));
    if (buffer == nullptr) {
        return STATUS_NO_MEMORY;
    }
    if (length != 0) {
        memcpy(buffer, source->Buffer, length);
    }
    if (terminate) {
        buffer[length / kUnit] = 0;
    }
    *destination = UNICODE_STRING{length, size, buffer};
    return STATUS_SUCCESS;
}

// Only ASCII letters change, so case-insensitive comparison still tells accented capitals from
// their small forms.
WCHAR RtlUpcaseUnicodeChar(WCHAR c)
{
    return c >= u'a' && c <= u'z' ? WCHAR(c - u'a' + u'A') : c;
}

WCHAR RtlDowncaseUnicodeChar(WCHAR c)
{
    return c >= u'A' && c <= u'Z' ? WCHAR(c - u'A' + u'a') : c;
}

LONG RtlCompareUnicodeStrings(const WCHAR *a, size_t countA, const WCHAR *b, size_t countB,
                              bool caseInsensitive)
{
    size_t shorter = countA < countB ? countA : countB;
    for (size_t i = 0; i < shorter; i++) {
        // Both units are 16 bits wide, so the signed difference cannot overflow. Its sign gives
        // the order by code unit.
        LONG difference = LONG(FoldUnit(a[i], caseInsensitive)) - LONG(FoldUnit(b[i], caseInsensitive));
        if (difference != 0) {
            return difference;
        }
    }
    // With a common prefix the shorter text sorts first: "ab" against "abc" gives -1.
    return LONG(countA) - LONG(countB);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, bool caseInsensitive)
{
    return RtlCompareUnicodeStrings(a->Buffer, a->Length / kUnit, b->Buffer, b->Length / kUnit,
                                    caseInsensitive);
}

bool RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, bool caseInsensitive)
{
    if (a->Length != b->Length) {
        return false;
    }
    size_t units = a->Length / kUnit;
    size_t i = 0;
    // Exact eight-byte blocks first: most compared names are equal or differ only in case.
    for (; i + 4 <= units; i += 4) {
        // A mismatch only ends the fast path, as it may be a mere difference of case. If unit 5
        // differs, the block at 4 fails and the loop below resumes at unit 4 to decide.
        if (memcmp(a->Buffer + i, b->Buffer + i, 8) != 0) {
            break;
        }
    }
    for (; i < units; i++) {
        if (FoldUnit(a->Buffer[i], caseInsensitive) != FoldUnit(b->Buffer[i], caseInsensitive)) {
            return false;
        }
    }
    return true;
}

bool RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING string, bool caseInsensitive)
{
    if (string->Length < prefix->Length) {
        return false;
    }
    // A view of the string's first bytes, sharing its buffer, so nothing is copied or freed. An
    // empty prefix matches every string.
    UNICODE_STRING head{prefix->Length, prefix->Length, string->Buffer};
    return RtlEqualUnicodeString(prefix, &head, caseInsensitive);
}
