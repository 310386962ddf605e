// The check that a configuration block's lists lie inside the configuration it came with: every
// count and pointer of an SMConfig (or of the specification lists an SMEnhancer block holds) is
// followed, and each list must lie whole inside the blob, so a configuration pushed with a count
// or pointer that does not fit it is refused before anything is read through them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SMConfigFormat.h"
#include "Status.h"

class BlobRange {
public:
    BlobRange(const void *start, size_t size) : m_Start(static_cast<const uint8_t *>(start)), m_Size(size) {}

    // The bytes lie inside the blob (a null pointer never does).
    bool Holds(const void *pointer, size_t bytes) const
    {
        const auto *at = static_cast<const uint8_t *>(pointer);
        return at != nullptr && at >= m_Start && size_t(at - m_Start) <= m_Size &&
               bytes <= m_Size - size_t(at - m_Start);
    }
    // count records at the pointer; an empty list holds whatever its pointer is.
    template <class T> bool HoldsList(const ConfigPointer<T> &list, size_t count) const
    {
        return count == 0 || Holds(list.Get(), sizeof(T) * count);
    }

private:
    const uint8_t *m_Start;
    size_t m_Size;
};

// 0, or 0xE0000002 after "SM config list out of bounds: %s" naming the first list that is not
// inside the blob (the block itself included).
STATUS CheckSMConfigBounds(const SMConfig *config, uint32_t size, const BlobRange &blob);
// The same for an SMEnhancer block.
STATUS CheckSMEnhancerBounds(const SMEnhancerConfig *config, uint32_t size, const BlobRange &blob);
