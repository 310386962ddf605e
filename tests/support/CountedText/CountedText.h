// Counted views of test text. The view borrows the text, so only text that outlives it is taken:
// a literal or a string the caller keeps (a temporary string does not compile).
#pragma once

#include <string>

#include "RtlTypes.h"

inline UNICODE_STRING Name(const std::u16string &text)
{
    return UNICODE_STRING{USHORT(text.size() * 2), USHORT(text.size() * 2), const_cast<WCHAR *>(text.data())};
}

inline UNICODE_STRING Name(const char16_t *literal)
{
    const size_t units = std::char_traits<char16_t>::length(literal);
    return UNICODE_STRING{USHORT(units * 2), USHORT(units * 2), const_cast<WCHAR *>(literal)};
}

UNICODE_STRING Name(std::u16string &&) = delete;
