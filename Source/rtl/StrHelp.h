// Allocating string helpers for the agent and the control tool. Unlike the Rtl layer these log
// every failure where it happens (level 2, shared facility) and report allocation failure as
// 0xC000009A; whatever they allocated is freed again before a failure is returned.
#pragma once

#include "Pool.h"
#include "RtlTypes.h"

inline constexpr uint32_t POOL_TAG_STRHELP = PoolTag("QV04");

// String blocks: one allocation holding the header followed by its buffer (Buffer points just
// behind the header). Freed with FreeAllocatedString, never with RtlFreeUnicodeString.
PUNICODE_STRING AllocateUnicodeStringWithTag(ULONG maximumCharacters, POOL_TYPE poolType, uint32_t tag);
PUNICODE_STRING AllocateUnicodeString(ULONG maximumCharacters, POOL_TYPE poolType);
PANSI_STRING AllocateAnsiString(USHORT bytes);
void FreeAllocatedString(void *block);

// A new string block holding a followed by b and a terminator.
STATUS ConcatenateUnicodeStrings(PCUNICODE_STRING a, PCUNICODE_STRING b, POOL_TYPE poolType,
                                 PUNICODE_STRING *result);
// Frees a string whose buffer was allocated separately (RtlFreeUnicodeString).
void FreeUnicodeString(PUNICODE_STRING string);
// A copy of the source's bytes in a new buffer of source MaximumLength bytes (RtlFreeAnsiString).
STATUS DuplicateAnsiString(PANSI_STRING destination, PCANSI_STRING source);

// UTF-8 to UTF-16: a new terminated string block handed to the caller.
STATUS ConvertUTF8ToUnicodeString(PUNICODE_STRING *result, const char *utf8, ULONG utf8Bytes);
// UTF-8 to UTF-16 into a caller-owned header with a new buffer (RtlFreeUnicodeString).
STATUS UTF8StringToUnicodeString(PUNICODE_STRING string, const char *utf8, ULONG utf8Bytes);
// As UTF8StringToUnicodeString for C text whose byte count may include its zero byte: that
// zero becomes the terminator and is not counted in Length.
STATUS CStringToUnicodeString(PUNICODE_STRING string, const char *utf8, ULONG utf8Bytes);
// UTF-16 to terminated UTF-8 text in a new block (FreePool); length excludes the terminator.
STATUS UnicodeStringToUTF8String(char **text, ULONG *length, PCUNICODE_STRING string);

// Case-insensitive substring search.
bool FindSubString(PCUNICODE_STRING string, PCUNICODE_STRING pattern);
// The text behind the start pattern up to the end pattern (or the end of the string when null)
// in a new terminated buffer (RtlFreeUnicodeString).
STATUS FindAndExtractSubString(PCUNICODE_STRING string, PCUNICODE_STRING startPattern,
                               PCUNICODE_STRING endPattern, PUNICODE_STRING result);
