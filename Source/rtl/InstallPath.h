// Paths under the install directory. Every file the agent opens there is named through these,
// so the root is written down exactly once and tests can mount a private tree in its place.
#pragma once

#include <array>
#include <cstddef>

#include "RtlTypes.h"

inline constexpr char16_t INSTALL_ROOT[] = u"/opt/Veldmark/";

static_assert(
    [] {
        for (char16_t unit : INSTALL_ROOT) {
            if (unit >= 0x80) {
                return false;
            }
        }
        return true;
    }(),
    "the install root must be ASCII so its 8-bit form is a unit-for-unit copy");

// The same root as 8-bit text, for the few callers below the counted-string layer.
inline constexpr auto INSTALL_ROOT_UTF8 = [] {
    std::array<char, std::size(INSTALL_ROOT)> text{};
    for (size_t i = 0; i < text.size(); i++) {
        text[i] = char(INSTALL_ROOT[i]);
    }
    return text;
}();

// A new string block (paged; FreeAllocatedString) holding the root, the directory, a "/" when
// the directory does not end in one, the name, and a terminator. Either part may be null.
// Null when the path would pass 0xFFFE bytes or on allocation failure.
PUNICODE_STRING BuildInstallPath(PCUNICODE_STRING directory, PCUNICODE_STRING name);
// The same; callers pass a null directory, and a null name too for the root itself.
PUNICODE_STRING GetQvAbsolutePath(PCUNICODE_STRING directory, PCUNICODE_STRING name);
