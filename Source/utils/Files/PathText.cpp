/*
 * Holds a counted path as 8-bit text for the object's lifetime; Status must be checked before Text
 * is used.
 */
#include "PathText.h"

#include "Rtl.h"

PathText::PathText(PCUNICODE_STRING path)
    : m_Status(path != nullptr ? RtlUnicodeStringToAnsiString(&m_Text, path, true) : STATUS_INVALID_PARAMETER)
{
    if (QV_FAILED(m_Status)) {
        m_Text = ANSI_STRING{};
    }
}

PathText::~PathText()
{
    if (m_Text.Buffer != nullptr) {
        RtlFreeAnsiString(&m_Text);
    }
}
