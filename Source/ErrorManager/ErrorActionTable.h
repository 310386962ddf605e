// The error-action table: a validated copy of the configuration blob (version 1, up to 10,000
// entries of status, facility, minimum severity and action flags, little-endian), shared by
// reference so a report can go on using the table it started with while a new one is installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "RefCountedObject.h"
#include "Status.h"

class ErrorActionTable : public RefCountedObject {
public:
    static constexpr uint32_t VERSION = 1;
    static constexpr uint32_t MAXIMUM_ENTRIES = 10000;
    static constexpr size_t HEADER_SIZE = 8;
    static constexpr size_t ENTRY_SIZE = 16;

    // Checks the blob and copies it; every refusal is logged. 0xC000000D or 0xC000009A.
    static STATUS Create(const void *config, size_t size, ErrorActionTable **table);

    // The action flags of the first entry that matches, 0 when none does.
    uint32_t Match(uint32_t facility, STATUS status) const;

protected:
    ~ErrorActionTable() override;

private:
    struct Entry {
        uint32_t Status;
        uint32_t Facility;
        uint32_t MinimumSeverity;
        uint32_t Actions;
    };

    ErrorActionTable(Entry *entries, uint32_t count) : m_Entries(entries), m_Count(count) {}

    Entry *m_Entries;
    uint32_t m_Count;
};
