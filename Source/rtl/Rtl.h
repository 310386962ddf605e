// The low-level counted-string library: initialise, copy, append, compare, duplicate, case
// mapping, number and GUID text, printf into a counted string, UTF-8 <-> UTF-16.
//
// Nothing here logs (except the printf family, whose failures are otherwise invisible); every
// operation returns a STATUS and leaves its out-parameters alone on failure unless noted.
// Allocating operations use the "Strg" tag, paged pool, and report 0xC0000017 on failure.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "Pool.h"
#include "RtlTypes.h"

inline constexpr uint32_t POOL_TAG_RTL_STRING = PoolTag("Strg");

// Longest text the initialisers accept, so a terminator always fits in a 16-bit MaximumLength.
inline constexpr USHORT RTL_MAX_INIT_UNICODE_BYTES = 0xFFFC;

// A counted view of a constant literal, for callers that need a PCUNICODE_STRING of fixed text.
// The buffer must never be written through.
template <size_t N> constexpr UNICODE_STRING RtlConstantString(const char16_t (&text)[N])
{
    static_assert(N * sizeof(WCHAR) <= 0xFFFE, "literal too long for a counted string");
    return UNICODE_STRING{USHORT((N - 1) * sizeof(WCHAR)), USHORT(N * sizeof(WCHAR)),
                          const_cast<WCHAR *>(text)};
}

// 8-bit counted strings (UTF-8 text).
void RtlInitAnsiString(PANSI_STRING string, const char *text);
void RtlFreeAnsiString(PANSI_STRING string);
void RtlCopyString(PANSI_STRING destination, PCANSI_STRING source);
STATUS RtlAppendStringToString(PANSI_STRING destination, PCANSI_STRING source);
char RtlUpperChar(char c);
LONG RtlCompareString(PCANSI_STRING a, PCANSI_STRING b, bool caseInsensitive);
bool RtlEqualString(PCANSI_STRING a, PCANSI_STRING b, bool caseInsensitive);
STATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source, bool allocate);

// UTF-16 counted strings.
void RtlInitUnicodeString(PUNICODE_STRING string, const WCHAR *text);
STATUS RtlInitUnicodeStringEx(PUNICODE_STRING string, const WCHAR *text);
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
void RtlFreeUnicodeString(PUNICODE_STRING string);
STATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, const WCHAR *text);
STATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
STATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source, bool allocate);
STATUS RtlValidateUnicodeString(ULONG flags, PCUNICODE_STRING string);

inline constexpr ULONG RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE = 1;
inline constexpr ULONG RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING = 2;
STATUS RtlDuplicateUnicodeString(ULONG flags, PCUNICODE_STRING source, PUNICODE_STRING destination);

WCHAR RtlUpcaseUnicodeChar(WCHAR c);
WCHAR RtlDowncaseUnicodeChar(WCHAR c);
LONG RtlCompareUnicodeStrings(const WCHAR *a, size_t countA, const WCHAR *b, size_t countB,
                              bool caseInsensitive);
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, bool caseInsensitive);
bool RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, bool caseInsensitive);
bool RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING string, bool caseInsensitive);

// Numbers and GUIDs as text.
STATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, ULONG *value);
STATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);
STATUS RtlInt64ToUnicodeString(ULONGLONG value, ULONG base, PUNICODE_STRING string);

// The braced GUID text "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}": 38 units, 76 bytes.
inline constexpr USHORT RTL_GUID_STRING_BYTES = 76;
STATUS RtlStringFromGUIDEx(const GUID *guid, PUNICODE_STRING string, bool allocate);
STATUS RtlStringFromGUID(const GUID *guid, PUNICODE_STRING string);
STATUS RtlGUIDFromString(PCUNICODE_STRING string, GUID *guid);

// UTF-8 <-> UTF-16. A null buffer makes the call a size query; the size produced (or needed)
// is returned in bytes through outBytes. Independent of the C library's locale.
STATUS RtlUTF8ToUnicodeN(WCHAR *buffer, ULONG bufferBytes, ULONG *outBytes, const char *utf8,
                         ULONG utf8Bytes);
STATUS RtlUnicodeToUTF8N(char *buffer, ULONG bufferBytes, ULONG *outBytes, const WCHAR *text,
                         ULONG textBytes);

// printf into a counted string: the format is UTF-16, the conversions are the C library's (so
// "%s" takes 8-bit text) and the output is decoded as UTF-8. The reserved arguments are unused.
STATUS RtlUnicodeStringVPrintfEx(PUNICODE_STRING destination, void *reserved1, ULONG reserved2,
                                 const WCHAR *format, va_list arguments);
STATUS RtlUnicodeStringPrintfEx(PUNICODE_STRING destination, void *reserved1, ULONG reserved2,
                                const WCHAR *format, ...);
STATUS RtlUnicodeStringPrintf(PUNICODE_STRING destination, const WCHAR *format, ...);
