// What a component's check of its configuration block needs besides the block: the configuration
// blob the block lies in (its reader bounds the blob's own lists, not the texts and tables a block
// points to, so the component bounds those) and the description of each field (FIELD_DATA). At run
// time both come from the bus being built; the build's configuration check gives them from the
// blob it checks, so one check function serves both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "Status.h"

class IEventBus;
struct FIELD_DATA;

class ConfigBlobRange {
public:
    ConfigBlobRange() = default;
    ConfigBlobRange(const void *blob, size_t size) : m_Start(static_cast<const uint8_t *>(blob)), m_Size(size)
    {}

    // The bytes [pointer, pointer + size) lie inside the blob; nothing need lie anywhere for 0 bytes.
    bool Holds(const void *pointer, size_t size) const
    {
        if (size == 0) {
            return true;
        }
        const auto at = reinterpret_cast<uintptr_t>(pointer);
        const auto start = reinterpret_cast<uintptr_t>(m_Start);
        return pointer != nullptr && m_Start != nullptr && at >= start && size <= m_Size &&
               at - start <= m_Size - size;
    }

    const void *Start() const { return m_Start; }
    size_t Size() const { return m_Size; }

private:
    const uint8_t *m_Start = nullptr;
    size_t m_Size = 0;
};

struct BlockCheckEnvironment {
    ConfigBlobRange Blob;
    // The field's description, or null for a field the configuration does not describe.
    std::function<const FIELD_DATA *(uint32_t fieldId)> FieldData;

    // The bus's configuration (IEventBusConfiguration) and its fields; the failure of asking the bus
    // for its configuration.
    static STATUS OfBus(IEventBus *bus, BlockCheckEnvironment *environment);
};
