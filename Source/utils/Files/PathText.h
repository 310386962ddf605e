// Counted-string paths as the 8-bit (UTF-8) text the system calls take.
#pragma once

#include "RtlTypes.h"

// An owned UTF-8 copy of a path; Text is null when the conversion failed.
class PathText {
public:
    explicit PathText(PCUNICODE_STRING path);
    ~PathText();
    PathText(const PathText &) = delete;
    PathText &operator=(const PathText &) = delete;

    STATUS Status() const { return m_Status; }
    const char *Text() const { return m_Text.Buffer; }

private:
    ANSI_STRING m_Text{};
    STATUS m_Status;
};
