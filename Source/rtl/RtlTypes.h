// The basic types shared by every component: counted strings, GUIDs and time values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Status.h"

typedef char16_t WCHAR;
typedef uint8_t UCHAR;
typedef uint16_t USHORT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONGLONG;

// 100-ns units: absolute times count from 1601-01-01 (real-time clock); a negative value is a
// relative interval.
typedef int64_t Timestamp;

// Counted UTF-16 text. Length and MaximumLength are in bytes; the terminator is never counted.
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    WCHAR *Buffer;
};
typedef UNICODE_STRING *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;

// Counted 8-bit text (UTF-8 in this system).
struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    char *Buffer;
};
typedef ANSI_STRING *PANSI_STRING;
typedef const ANSI_STRING *PCANSI_STRING;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

inline bool operator==(const GUID &a, const GUID &b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           __builtin_memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
}
