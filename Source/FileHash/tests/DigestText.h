// A digest as the system's digest tools print it: lower-case hex.
#pragma once

#include <string>

#include "CountedBuffer.h"

inline std::string Hex(const CountedBuffer *digest)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint32_t i = 0; i < digest->Length; i++) {
        text += digits[digest->Data[i] >> 4];
        text += digits[digest->Data[i] & 15];
    }
    return text;
}
