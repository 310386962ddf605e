// The JSON the agent meets: JsonParse walks a zero-terminated text once and reports every value
// through a callback, JsonCreateObject writes one flat object of string pairs. Neither builds a
// tree or allocates. The reader hands out string texts raw, escapes as written; the writer
// escapes what it copies, so outside text can never add members or end the object early.
#pragma once

#include <cstdint>

#include "Status.h"

// Value kinds reported by JsonParse.
enum JsonValueKind : uint32_t {
    JSON_KIND_NULL = 1,
    JSON_KIND_STRING = 2,
    JSON_KIND_BOOLEAN = 3,  // value 1 true, 0 false
    JSON_KIND_INTEGER = 4,  // value is the 64-bit signed number
    JSON_KIND_FRACTION = 5, // a number with a fraction: value is its integer part
    JSON_KIND_ARRAY_START = 6,
    JSON_KIND_ARRAY_END = 7,
    JSON_KIND_OBJECT_START = 8,
    JSON_KIND_OBJECT_END = 9,
};

// The key reported for values that have none (array members, the top level, closers).
inline constexpr char JSON_KEYLESS[] = "<keyless>";
inline constexpr int32_t JSON_KEYLESS_LENGTH = 9;

// Largest text JsonParse accepts, without its terminator.
inline constexpr uint32_t JSON_MAXIMUM_TEXT = 0x100000;

// key points into the text (or at JSON_KEYLESS); string points into the text for kind 2 and is
// null otherwise, with stringLength -1. Neither is terminated.
typedef void (*JsonCallback)(void *context, uint32_t kind, const char *key, int32_t keyLength,
                             const char *string, int32_t stringLength, int64_t value);

// text[length] must be 0 and length at most JSON_MAXIMUM_TEXT. Returns 0 after the whole text,
// STATUS_FRACTION_SEEN (0x105) when a number with a fraction was reported, and
// STATUS_INVALID_PARAMETER on any error (values before the error have been reported).
//
// There is one array flag, not a stack: an object nested in an array ends array mode, so later
// string members of that array are read as keys. Commas are skipped wherever they stand.
STATUS JsonParse(const char *text, uint32_t length, JsonCallback callback, void *context);

// Writes {"key":"value",...} and a zero byte into buffer; *length is its capacity on entry and
// the bytes written without the zero byte on return. Quote and backslash are written \" and \\,
// bytes below 0x20 as \u00XX; all other bytes are copied as they are. Every key must be
// non-empty. STATUS_BUFFER_TOO_SMALL when the buffer cannot hold the next pair (the pairs
// before it are written but the object is not closed).
STATUS JsonCreateObject(char *buffer, uint32_t *length, const char *const *keys, const uint32_t *keyLengths,
                        const char *const *values, const uint32_t *valueLengths, uint32_t count);
