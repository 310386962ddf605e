// The collection handle table of one configuration state: the top-level collections of every store
// whose flags ask for it, opened in configuration order; an entry's position is its collection's
// handle.
#pragma once

#include <cstdint>

#include "Pool.h"
#include "SMConfigFormat.h"
#include "StorageManager.h"

class SMTranslation;

inline constexpr uint32_t SM_INVALID_HANDLE = 0xFFFFFFFF;

class SMHandleTable : public PoolAllocated {
public:
    SMHandleTable() = default;
    ~SMHandleTable(); // releases every collection
    SMHandleTable(const SMHandleTable &) = delete;
    SMHandleTable &operator=(const SMHandleTable &) = delete;

    // Opens the collections through the storage; on failure the table holds none.
    STATUS Initialize(const SMTranslation &translation, IStorage *storage);
    // Releases every collection; the table is empty.
    void Release();

    uint32_t Count() const { return m_Count; }
    // SM_INVALID_HANDLE (logged) when no entry has the collection.
    uint32_t GetCollectionHandle(const GUID &collection) const;
    // The entry's collection without a new reference, null for a handle beyond the table.
    ICollection *Collection(uint32_t handle) const
    {
        return handle < m_Count ? m_Entries[handle].Collection : nullptr;
    }
    const GUID *CollectionGuid(uint32_t handle) const
    {
        return handle < m_Count ? m_Entries[handle].Guid : nullptr;
    }

private:
    struct Entry {
        ICollection *Collection;
        const GUID *Guid;
    };

    STATUS CreateHandleTableEntry(const SMTranslation &translation, IStorage *storage, const GUID *collection,
                                  Entry *entry);

    Entry *m_Entries = nullptr;
    uint32_t m_Count = 0;
};
