// Bounds-and-alignment check for a structure that a loaded module describes by offsets from its
// base (the component manager checks module export tables with it).
#pragma once

#include <cstdint>

#include "RtlTypes.h"

// True when address lies at or above base + lowOffset, is a multiple of alignment (a power of
// two), and its end does not pass base + highOffset.
inline bool IsValidAlignedRange(const void *base, ULONG lowOffset, ULONG highOffset, const void *address,
                                const void *endAddress, ULONG alignment)
{
    uintptr_t start = reinterpret_cast<uintptr_t>(base);
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    uintptr_t end = reinterpret_cast<uintptr_t>(endAddress);
    return at >= start + lowOffset && (at & (uintptr_t(alignment) - 1)) == 0 && start + highOffset >= end;
}
