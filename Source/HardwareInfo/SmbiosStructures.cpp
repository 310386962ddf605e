/*
 * Walks a raw SMBIOS table in place, first to a structure of a wanted type and then to one of its
 * numbered strings. Results point into the caller's table, so that buffer must outlive them.
 */
#include "SmbiosStructures.h"

#include <cstring>

#include "Trace.h"

namespace {
constexpr size_t STRUCTURE_HEADER_SIZE = 4;

// The structure after this one: past its strings and the empty string that ends them. Null when
// the table ends first.
const uint8_t *NextStructure(const SmbiosStructure &structure, const uint8_t *end)
{
    // With no strings, the two zero bytes follow the formatted area directly: length 4 puts the
    // next structure at Start + 6. Testing p + 1 keeps p[1] inside the table.
    for (const uint8_t *p = structure.Start + structure.Length; p + 1 < end; ++p) {
        if (p[0] == 0 && p[1] == 0) {
            return p + 2;
        }
    }
    return nullptr;
}
} // namespace

bool FindSmbiosStructure(const uint8_t *table, size_t size, uint8_t type, SmbiosStructure *found)
{
    const uint8_t *end = table + size;
    const uint8_t *p = table;
    while (p != nullptr && static_cast<size_t>(end - p) >= STRUCTURE_HEADER_SIZE) {
        SmbiosStructure structure{p, p[0], p[1]};
        // The length is checked before NextStructure adds it to the start pointer.
        if (structure.Type == SMBIOS_TYPE_END_OF_TABLE || structure.Length < STRUCTURE_HEADER_SIZE ||
            structure.Length > end - p) {
            return false;
        }
        if (structure.Type == type) {
            *found = structure;
            return true;
        }
        p = NextStructure(structure, end);
    }
    return false;
}

STATUS LocateString(uint8_t index, const SmbiosStructure &structure, const uint8_t *tableEnd,
                    const char **text, size_t *length)
{
    const uint8_t *p = structure.Start + structure.Length;
    if (index == 0 || (p < tableEnd && *p == 0)) {
        return STATUS_NOT_FOUND;
    }
    // Each pass moves past one NUL. For "A", "B" and the closing empty string, index 2 stops at
    // "B", while index 3 reaches the empty string and fails.
    for (uint8_t skip = 1; p < tableEnd && skip < index; ++skip) {
        p = static_cast<const uint8_t *>(std::memchr(p, 0, static_cast<size_t>(tableEnd - p)));
        if (p == nullptr) {
            break;
        }
        ++p;
        if (p < tableEnd && *p == 0) {
            p = tableEnd; // the empty string that ends the set
        }
    }
    if (p == nullptr || p >= tableEnd) {
        QV_TRACE(TRACE_WARNING, FAC_HARDWARE_INFO, "String Index %d was not found", index);
        return STATUS_NOT_FOUND;
    }
    *text = reinterpret_cast<const char *>(p);
    *length = strnlen(*text, static_cast<size_t>(tableEnd - p));
    return STATUS_SUCCESS;
}
