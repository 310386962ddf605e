// The hash tables of a container: instances keyed by their full key tuple, wildcard entries keyed
// by a partial key. Entries embed their bucket link and, at a fixed distance from it, a copy of
// their key tuple; every bucket stays sorted by the tuple order, so a search stops at the first
// greater entry and remembers where a new key goes.
#pragma once

#include <cstdint>

#include "HashTable.h"
#include "Tuple.h"

// Entries hash by their key copy, keys by themselves.
class TupleKeys final : public HashKeyOperations {
public:
    uint32_t KeyOffset = 0;

    const QvTuple *KeyOf(LIST_ENTRY *entry) const
    {
        return reinterpret_cast<const QvTuple *>(reinterpret_cast<const uint8_t *>(entry) + KeyOffset);
    }
    uint64_t HashEntry(LIST_ENTRY *entry) override;
    uint64_t HashKey(const void *key) override;
};

class TupleTable final : public HashTable {
public:
    static constexpr uint32_t INITIAL_BUCKETS = 12;
    static constexpr uint32_t GROWTH_THRESHOLD = 20;

    TupleTable() = default;

    // keyOffset: bytes from an entry's link to its key tuple. kind names the table in the line
    // logged on failure ("InstanceHashTable", "WildCardHashTable").
    STATUS InitializeTable(uint32_t keyOffset, const char *kind);
    bool IsInitialized() const { return m_Initialized; }

private:
    TupleKeys m_Keys;
    bool m_Initialized = false;
};
