// The form in which configuration blocks carry typed values: a count followed, packed, by a
// pointer to that many packed 12-byte entries {value type, value length in bytes, pointer to the
// value}.
#pragma once

#include <cstdint>

// An 8-byte tag.
inline constexpr uint16_t TagFilterTagType = 3;

#pragma pack(push, 1)
struct ConfigValueEntry {
    uint16_t Type;
    uint16_t Length;
    const void *Value;
};
static_assert(sizeof(ConfigValueEntry) == 12);

struct ConfigValueList {
    uint16_t Count;
    const ConfigValueEntry *Entries;
};
#pragma pack(pop)
