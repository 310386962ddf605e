// String blocks, concatenation and duplication.
#include "StrHelp.h"

#include <cstring>

#include "Rtl.h"
#include "Trace.h"

namespace {
// The block layout: header, then the text buffer right behind it.
template <typename String> String *AllocateStringBlock(size_t bufferBytes, POOL_TYPE poolType, uint32_t tag)
{
    // Header and text share one allocation, so freeing the header frees the text too. The text
    // itself is not initialised here: Length is 0 and no terminator is written.
    auto *string = static_cast<String *>(AllocatePool(poolType, sizeof(String) + bufferBytes, tag));
    if (string != nullptr) {
        string->Length = 0;
        // The narrowing loses nothing as long as callers keep bufferBytes within 16 bits.
        // AllocateUnicodeStringWithTag does so by its limit, AllocateAnsiString by its parameter
        // type.
        string->MaximumLength = USHORT(bufferBytes);
        string->Buffer = reinterpret_cast<decltype(string->Buffer)>(string + 1);
    }
    return string;
}
} // namespace

PUNICODE_STRING AllocateUnicodeStringWithTag(ULONG maximumCharacters, POOL_TYPE poolType, uint32_t tag)
{
    // 0x7FFF characters take 0xFFFE bytes, the largest even size a USHORT holds. 0x8000 would take
    // 0x10000 bytes and leave MaximumLength at 0.
    if (maximumCharacters >= 0x8000) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "String too large %i", int(maximumCharacters));
        return nullptr;
    }
    return AllocateStringBlock<UNICODE_STRING>(maximumCharacters * sizeof(WCHAR), poolType, tag);
}

PUNICODE_STRING AllocateUnicodeString(ULONG maximumCharacters, POOL_TYPE poolType)
{
    return AllocateUnicodeStringWithTag(maximumCharacters, poolType, POOL_TAG_STRHELP);
}

PANSI_STRING AllocateAnsiString(USHORT bytes)
{
    return AllocateStringBlock<ANSI_STRING>(bytes, PagedPool, POOL_TAG_STRHELP);
}

void FreeAllocatedString(void *block)
{
    FreePool(block, POOL_TAG_STRHELP);
}

STATUS ConcatenateUnicodeStrings(PCUNICODE_STRING a, PCUNICODE_STRING b, POOL_TYPE poolType,
                                 PUNICODE_STRING *result)
{
    USHORT total;
    // The sum is checked against the USHORT result: two lengths of 0x8000 bytes give 0x10000 and
    // are rejected here.
    if (__builtin_add_overflow(a->Length, b->Length, &total)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Error calculating len of concatenated string: %!STATUS!",
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    USHORT withTerminator;
    // A total of 0xFFFE fits but leaves no room for two more bytes, so 0xFFFC is the longest
    // joined text when both lengths are even.
    if (__builtin_add_overflow(total, USHORT(sizeof(WCHAR)), &withTerminator)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Error adding space for NULL character: %!STATUS!",
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    // Reached only when the combined length is the odd value 0xFFFD.
    if (withTerminator == 0xFFFF) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Invalid length: %d", int(withTerminator));
        return STATUS_UNSUCCESSFUL;
    }
    PUNICODE_STRING joined =
        AllocateUnicodeStringWithTag(withTerminator / sizeof(WCHAR), poolType, POOL_TAG_STRHELP);
    if (joined == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't alloc space for concatenated string: %!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The copy sets Length, which tells the append where to continue. For "ab" and "c", 4 + 2 + 2
    // = 8 bytes are reserved, and Length ends at 6.
    RtlCopyUnicodeString(joined, a);
    STATUS status = RtlAppendUnicodeStringToString(joined, b);
    if (QV_FAILED(status)) {
        // The block has not been handed out yet, so it must be freed here; *result stays untouched
        // on failure.
        FreeAllocatedString(joined);
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't append second string: %!STATUS!", status);
        return status;
    }
    // The index stays inside the buffer because two bytes beyond the text were reserved above.
    joined->Buffer[joined->Length / sizeof(WCHAR)] = 0;
    *result = joined;
    return STATUS_SUCCESS;
}

void FreeUnicodeString(PUNICODE_STRING string)
{
    RtlFreeUnicodeString(string);
}

STATUS DuplicateAnsiString(PANSI_STRING destination, PCANSI_STRING source)
{
    auto *buffer = static_cast<char *>(AllocatePool(PagedPool, source->MaximumLength, POOL_TAG_STRHELP));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Couldn't allocate string buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Only Length bytes of the source are known to be text; the rest of the copy is zeroed so a
    // terminator is present whenever the source had room for one.
    USHORT length = source->Length < source->MaximumLength ? source->Length : source->MaximumLength;
    // An empty source may have no buffer, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (length != 0) {
        memcpy(buffer, source->Buffer, length);
    }
    // With Length 3 and MaximumLength 8, five bytes are zeroed. When the two are equal nothing is
    // zeroed, and the copy has no terminator.
    memset(buffer + length, 0, source->MaximumLength - length);
    *destination = ANSI_STRING{length, source->MaximumLength, buffer};
    return STATUS_SUCCESS;
}
