/*
 * Interns names in an AVL table behind one reader-writer lock, reached through a single global
 * pointer. Initialization must succeed before entries are added, released or counted, since those
 * functions use the pointer unchecked. Adding and releasing both take the lock exclusively because
 * both change reference counts, while counting takes it shared. Destruction frees the remaining
 * entries whatever their references and takes no lock, so by then nobody may hold an entry or be
 * inside another call.
 */
#include "NameCache.h"

#include <cstring>

#include "Trace.h"
#include "VolatileNodes.h"

namespace {

struct NameCache {
    QvRwLock Lock;
    GenericAvlTable Entries; // of NameEntry
    uint32_t EntryCount;
};

NameCache *g_NameCache = nullptr;

GENERIC_COMPARE_RESULTS CompareEntries(GenericAvlTable *, const void *first, const void *second)
{
    // The table passes whole NameEntry elements; the cast works because Name is the first field
    // and must stay there.
    return CompareNames(static_cast<PCUNICODE_STRING>(first), static_cast<PCUNICODE_STRING>(second));
}

} // namespace

STATUS NameCacheInitialize()
{
    auto *cache = static_cast<NameCache *>(StmPoolAlloc(sizeof(NameCache), NAME_CACHE_TAG));
    if (cache == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "InitializeNameCache failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    QvInitializeRwLock(&cache->Lock);
    RtlInitializeGenericTableAvl(&cache->Entries, CompareEntries, AllocateTableNode<NAME_ENTRY_TAG>,
                                 FreeTableNode<NAME_ENTRY_TAG>, nullptr);
    cache->EntryCount = 0;
    // Published last, when the lock and the table are ready for use.
    g_NameCache = cache;
    return STATUS_SUCCESS;
}

void NameCacheDestroy()
{
    NameCache *cache = g_NameCache;
    if (cache == nullptr) {
        return;
    }
    // Each pass restarts at the first element, because the previous one has just been deleted.
    while (void *element = RtlEnumerateGenericTableAvl(&cache->Entries, true)) {
        auto *entry = static_cast<NameEntry *>(element);
        WCHAR *buffer = entry->Name.Buffer;
        RtlDeleteElementGenericTableAvl(&cache->Entries, element);
        StmPoolFree(buffer, NAME_ENTRY_TAG);
    }
    QvDestroyRwLock(&cache->Lock);
    StmPoolFree(cache, NAME_CACHE_TAG);
    g_NameCache = nullptr;
}

STATUS NameCacheAddEntry(PCUNICODE_STRING name, NameEntry **entry)
{
    NameCache *cache = g_NameCache;
    // The key borrows the caller's buffer, which is enough for the search; an inserted element
    // gets its own copy below.
    NameEntry key{*name, 0};
    STATUS status = STATUS_SUCCESS;
    QvAcquireRwLockExclusive(&cache->Lock);
    bool created = false;
    auto *found = static_cast<NameEntry *>(
        RtlInsertElementGenericTableAvl(&cache->Entries, &key, sizeof(key), &created));
    if (found == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Couldn't allocate for STM_NAME_ENTRY");
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (created) {
        // Length counts bytes, not characters: a three-character name has Length 6, gets 8 bytes
        // here, and its terminator goes to copy[3].
        auto *copy = static_cast<WCHAR *>(StmPoolAlloc(size_t(name->Length) + sizeof(WCHAR), NAME_ENTRY_TAG));
        if (copy == nullptr) {
            // The new element still points at the caller's buffer, so it must not stay in the
            // table.
            RtlDeleteElementGenericTableAvl(&cache->Entries, &key);
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "InitializeNameCache failed");
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            std::memcpy(copy, name->Buffer, name->Length);
            copy[name->Length / sizeof(WCHAR)] = 0;
            // The characters are the same as in the borrowed buffer, so swapping the pointer does
            // not disturb the table's order.
            found->Name = {name->Length, USHORT(name->Length + sizeof(WCHAR)), copy};
            found->References = 1;
            cache->EntryCount++;
        }
    } else {
        found->References++;
    }
    QvReleaseRwLock(&cache->Lock);
    // The reference taken above keeps the entry alive now that the lock is released.
    if (QV_SUCCESS(status)) {
        *entry = found;
    }
    return status;
}

void NameCacheReleaseEntry(NameEntry *entry)
{
    NameCache *cache = g_NameCache;
    QvAcquireRwLockExclusive(&cache->Lock);
    if (--entry->References == 0) {
        // Deleting the element frees the entry itself, so the buffer pointer is saved first. The
        // buffer goes last because the deletion still compares names.
        WCHAR *buffer = entry->Name.Buffer;
        RtlDeleteElementGenericTableAvl(&cache->Entries, entry);
        StmPoolFree(buffer, NAME_ENTRY_TAG);
        cache->EntryCount--;
    }
    QvReleaseRwLock(&cache->Lock);
}

uint32_t NameCacheEntryCount()
{
    NameCache *cache = g_NameCache;
    QvAcquireRwLockShared(&cache->Lock);
    uint32_t count = cache->EntryCount;
    QvReleaseRwLock(&cache->Lock);
    return count;
}
