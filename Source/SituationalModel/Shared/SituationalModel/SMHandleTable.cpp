/*
 * Builds and searches the array that maps small integer handles to open collections. Initialize
 * counts the collections of the flagged stores, allocates one zeroed block for them and fills it
 * in configuration order, opening each through its store. m_Count grows only after an entry is
 * complete, so Release can undo a partly filled table as well as a full one. Entries own a
 * collection reference but only borrow the GUID pointer from the translation's definition, which
 * must therefore outlive the table.
 */
#include "SMHandleTable.h"

#include <cstring>

#include "SMTranslation.h"
#include "Trace.h"

namespace {
constexpr uint32_t POOL_TAG_HANDLE_TABLE = PoolTag("SM02");
} // namespace

SMHandleTable::~SMHandleTable()
{
    Release();
}

void SMHandleTable::Release()
{
    for (uint32_t i = 0; i < m_Count; i++) {
        if (m_Entries[i].Collection != nullptr) {
            m_Entries[i].Collection->Release();
        }
    }
    // The entries are raw pool memory without destructors, so the references have to be released
    // above, before the block goes.
    FreePool(m_Entries, POOL_TAG_HANDLE_TABLE);
    m_Entries = nullptr;
    m_Count = 0;
}

// Fills the entry on success only; on failure its collection is left null or untouched, and the
// caller does not count it.
STATUS SMHandleTable::CreateHandleTableEntry(const SMTranslation &translation, IStorage *storage,
                                             const GUID *collection, Entry *entry)
{
    StoreDefinition *store = translation.FindStoreOf(*collection);
    if (store == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Collection not found for GUID: %!GUID!", collection);
        return STATUS_INVALID_PARAMETER;
    }
    IStore *opened = nullptr;
    STATUS status = storage->OpenStore(store->Guid, &opened);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "OpenStore failed with status %08x", unsigned(status));
    } else {
        status = opened->OpenCollection(collection, &entry->Collection);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "OpenCollection failed with status %08x",
                     unsigned(status));
            entry->Collection = nullptr;
        }
        // The store is needed only to open the collection, so its reference is dropped whether or
        // not that worked.
        opened->Release();
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to open collection id %!GUID!: %!STATUS!",
                 collection, status);
        return status;
    }
    entry->Guid = collection;
    return STATUS_SUCCESS;
}

// Expects an empty table, since it replaces m_Entries and appends at m_Count. With no flagged
// collections it allocates nothing and succeeds.
STATUS SMHandleTable::Initialize(const SMTranslation &translation, IStorage *storage)
{
    const StorageDefinition &definition = translation.Definition;
    uint64_t total = 0;
    for (uint32_t s = 0; s < definition.StoreCount; s++) {
        const StoreDefinition &store = *definition.Stores[s];
        if ((store.Flags & SM_STORE_OPEN_COLLECTIONS) != 0) {
            total += store.CollectionCount;
        }
    }
    // The sum is kept in 64 bits so that the byte size can be compared with the 32-bit limit
    // before it is used.
    if (total * sizeof(Entry) > UINT32_MAX) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Bad size calculation: %08x %!STATUS!", unsigned(total),
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (total != 0) {
        const size_t bytes = size_t(total) * sizeof(Entry);
        m_Entries = static_cast<Entry *>(AllocatePool(PagedPool, bytes, POOL_TAG_HANDLE_TABLE));
        if (m_Entries == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                     "Failed to allocate collection handle table of size %lu", (unsigned long)bytes);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(static_cast<void *>(m_Entries), 0, bytes);
    }
    // Must select stores by the same flag as the counting loop, or the entries would overrun the
    // block. With flagged stores of 4 and 3 collections, handles 0 to 3 belong to the first and 4
    // to 6 to the second.
    for (uint32_t s = 0; s < definition.StoreCount; s++) {
        const StoreDefinition &store = *definition.Stores[s];
        if ((store.Flags & SM_STORE_OPEN_COLLECTIONS) == 0) {
            continue;
        }
        for (uint32_t c = 0; c < store.CollectionCount; c++) {
            STATUS status =
                CreateHandleTableEntry(translation, storage, store.Collections[c].Guid, &m_Entries[m_Count]);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                         "Failed to create new handle table entry: %!STATUS!", status);
                Release();
                return status;
            }
            // Counted only now, so that Release on a failure touches just the entries already
            // opened.
            m_Count++;
        }
    }
    return STATUS_SUCCESS;
}

uint32_t SMHandleTable::GetCollectionHandle(const GUID &collection) const
{
    // Linear search by GUID value; if a collection is listed twice, the lower handle wins.
    for (uint32_t i = 0; i < m_Count; i++) {
        if (*m_Entries[i].Guid == collection) {
            return i;
        }
    }
    QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to locate handle for requested collection %!GUID!",
             &collection);
    return SM_INVALID_HANDLE;
}
