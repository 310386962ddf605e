// Zero-terminated 2-byte text helpers for the agent's own code.
//
// They live in namespace qv on purpose: the C library's wcslen/wcsnlen/wcschr work on 4-byte
// wchar_t, and shared libraries loaded into the process (OpenSSL, libnl) must keep getting
// those. Being C++ functions over char16_t, these never share a symbol with libc; agent code
// brings them in with `using qv::wcslen;` (or calls qv::wcslen) and overloading picks them for
// WCHAR text.
#pragma once

#include <cstddef>

#include "RtlTypes.h"

namespace qv {
// Units before the terminator; 0 for a null text.
size_t wcslen(const WCHAR *text);
// As wcslen, but never looks at more than maximum units.
size_t wcsnlen(const WCHAR *text, size_t maximum);
// First occurrence of unit in the text; unit 0 finds the terminator; null when absent.
const WCHAR *wcschr(const WCHAR *text, WCHAR unit);
WCHAR *wcschr(WCHAR *text, WCHAR unit);
// Three-way compare of two terminated texts by unit value: -1, 0 or 1.
int wcscmp(const WCHAR *a, const WCHAR *b);
} // namespace qv
