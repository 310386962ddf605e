/*
 * Turns an untrusted byte blob into an immutable lookup table. Create proves the version, count
 * and exact size before it reads a record, then decodes the records into pool memory that the
 * table owns. Match scans them in blob order without a lock, because nothing changes the entries
 * once Create has returned the table.
 */
#include "ErrorActionTable.h"

#include "Trace.h"

namespace {
constexpr uint32_t POOL_TAG_ERROR_ACTIONS = PoolTag("QVEa");

// Assembles the value byte by byte, so the blob needs no alignment and the host's byte order does
// not matter.
uint32_t ReadLittleEndian32(const uint8_t *bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}
} // namespace

STATUS ErrorActionTable::Create(const void *config, size_t size, ErrorActionTable **table)
{
    *table = nullptr;
    // The header must be complete before version and count are read from it.
    if (config == nullptr || size < HEADER_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_ERROR_MANAGER, "Invalid parameter: ConfigPointer = %p, ConfigSize = %Id.",
                 config, size);
        return STATUS_INVALID_PARAMETER;
    }
    const auto *bytes = static_cast<const uint8_t *>(config);
    uint32_t version = ReadLittleEndian32(bytes);
    if (version != VERSION) {
        QV_TRACE(TRACE_ERROR, FAC_ERROR_MANAGER, "Invalid config version: %ld, required %ld.", long(version),
                 long(VERSION));
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t count = ReadLittleEndian32(bytes + 4);
    if (count > MAXIMUM_ENTRIES) {
        QV_TRACE(TRACE_ERROR, FAC_ERROR_MANAGER, "Too many entries: %lu.", static_cast<unsigned long>(count));
        return STATUS_INVALID_PARAMETER;
    }
    // Two entries need exactly 8 + 2 * 16 = 40 bytes. The count limit above keeps this sum from
    // overflowing.
    size_t required = HEADER_SIZE + ENTRY_SIZE * size_t(count);
    if (size != required) {
        QV_TRACE(TRACE_ERROR, FAC_ERROR_MANAGER, "Invalid config size: %Iu, required %Iu.", size, required);
        return STATUS_INVALID_PARAMETER;
    }
    Entry *entries = nullptr;
    // An empty table is valid: it has no array, and Match returns 0 for every report.
    if (count != 0) {
        entries =
            static_cast<Entry *>(AllocatePool(NonPagedPool, sizeof(Entry) * count, POOL_TAG_ERROR_ACTIONS));
    }
    auto *created = (count == 0 || entries != nullptr) ? new ErrorActionTable(entries, count) : nullptr;
    if (created == nullptr) {
        if (entries != nullptr) {
            FreePool(entries, POOL_TAG_ERROR_ACTIONS);
        }
        QV_TRACE(TRACE_ERROR, FAC_ERROR_MANAGER, "Failed to allocate a new configuration (size %Id).", size);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The caller receives the table only after this loop, so nobody can match against unfilled
    // entries.
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *record = bytes + HEADER_SIZE + ENTRY_SIZE * i;
        entries[i] = {ReadLittleEndian32(record), ReadLittleEndian32(record + 4),
                      ReadLittleEndian32(record + 8), ReadLittleEndian32(record + 12)};
    }
    *table = created;
    return STATUS_SUCCESS;
}

ErrorActionTable::~ErrorActionTable()
{
    if (m_Entries != nullptr) {
        FreePool(m_Entries, POOL_TAG_ERROR_ACTIONS);
    }
}

uint32_t ErrorActionTable::Match(uint32_t facility, STATUS status) const
{
    uint32_t code = uint32_t(status);
    // The top two bits are the severity, 0 to 3: 0xC000009A gives 3.
    uint32_t severity = code >> 30;
    // The first match wins, so a specific entry must precede a general one. Zero in Status or
    // Facility matches any value.
    for (uint32_t i = 0; i < m_Count; i++) {
        const Entry &entry = m_Entries[i];
        if ((entry.Status == 0 || entry.Status == code) &&
            (entry.Facility == 0 || entry.Facility == facility) && entry.MinimumSeverity <= severity) {
            return entry.Actions;
        }
    }
    return 0;
}
