// Reading SMBIOS structures: each is a type byte, a length byte, a handle, the rest of its
// formatted area (length bytes in all) and then its strings, ended by an empty string. Strings are
// numbered from 1 by the byte values of the formatted area that refer to them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Status.h"

struct SmbiosStructure {
    const uint8_t *Start; // the type byte
    uint8_t Type;
    uint8_t Length; // of the formatted area, header included
};

inline constexpr uint8_t SMBIOS_TYPE_END_OF_TABLE = 127;

// The first structure of the type, walking from the start of the table. The walk ends at a
// structure of type 127 and where the table ends: fewer than 4 bytes left, a length below 4, or a
// formatted area or string set running past the end.
bool FindSmbiosStructure(const uint8_t *table, size_t size, uint8_t type, SmbiosStructure *found);

// The string a formatted-area byte refers to, as 8-bit text up to its NUL. Index 0 or a structure
// without strings: 0xC0000225. An index past the last string, or past the end of the table, is
// logged ("String Index %d was not found", a warning) and also gives 0xC0000225.
STATUS LocateString(uint8_t index, const SmbiosStructure &structure, const uint8_t *tableEnd,
                    const char **text, size_t *length);
