// Small helpers shared by the string tests: counted views over std strings and the reverse.
#pragma once

#include <string>

#include "RtlTypes.h"

inline UNICODE_STRING View(std::u16string &text)
{
    return UNICODE_STRING{USHORT(text.size() * 2), USHORT(text.size() * 2), text.data()};
}

inline ANSI_STRING View(std::string &text)
{
    return ANSI_STRING{USHORT(text.size()), USHORT(text.size()), text.data()};
}

inline std::u16string Text(const UNICODE_STRING &string)
{
    return std::u16string(string.Buffer, string.Length / 2);
}

inline std::string Text(const ANSI_STRING &string)
{
    return std::string(string.Buffer, string.Length);
}
