// Text of bytes, integers, GUIDs and channel records appended to counted UTF-16 strings.
// Every writer checks the room it needs against MaximumLength before touching the buffer and
// never writes past it; a terminator, where one follows, is written only when it fits.
#pragma once

#include <cstdint>

#include "RtlTypes.h"

// Bytes as upper-case hex pairs separated by ":" (6 x count bytes of room).
STATUS TranslateBufferToUnicodeString(const uint8_t *bytes, uint32_t count, UNICODE_STRING *string);
// A little-endian integer of count bytes as lower-case hex, most significant digit first.
STATUS AddIntegerToUnicodeString(const uint8_t *bytes, uint32_t count, UNICODE_STRING *string);
STATUS AddCHARToUnicodeString(char character, UNICODE_STRING *string);
// Exactly width decimal digits, zero-padded; higher digits are dropped.
STATUS AddDecimalIntegerToUnicodeString(uint32_t value, uint32_t width, UNICODE_STRING *string);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (76 bytes) into an empty string of at least 78 bytes.
STATUS TranslateGuidToUnicodeString(const GUID *guid, UNICODE_STRING *string);
// "{first-second}" in hex, 38 bytes.
STATUS TranslateChannelVersionsToUnicodeString(uint32_t first, uint32_t second, UNICODE_STRING *string);
// The channel file name "C-cccccccc-ffffffff-ssssssss.sys" in decimal, 64 bytes.
STATUS TranslateChannelRecordToUnicodeString(uint32_t channel, uint32_t firstVersion, uint32_t secondVersion,
                                             UNICODE_STRING *string);

// Bytes of TranslateBufferToUnicodeString's text without terminator (6 x count - 2), or
// 0xFFFFFFFF when that does not fit 32 bits or count is 0.
uint32_t GetStringLengthForBuffer(uint32_t count);
// 6 x count, or 0xFFFFFFFF on overflow.
uint32_t GetStringLengthForBufferWithNull(uint32_t count);

inline constexpr uint32_t GUID_TEXT_BYTES = 76;
