// Enumerations of a key's subkeys, and the process-wide list of open enumerations.
#include <cstring>
#include <new>

#include "KeyTree.h"
#include "Pool.h"
#include "Trace.h"
#include "VolatileNodes.h"

namespace {

constexpr uint32_t ENUMERATION_TAG = PoolTag("ST07");
constexpr uint32_t INDEX_TAG = PoolTag("ST08");

// The lock guards both the list and the count, which change together on open and close.
LIST_ENTRY g_Enumerations;
QvRwLock g_EnumerationLock;
uint32_t g_EnumerationCount = 0;

} // namespace

// Has to run before the first enumeration is opened, since opening one uses the list head and the
// lock.
STATUS KeyInitialize()
{
    InitializeListHead(&g_Enumerations);
    QvInitializeRwLock(&g_EnumerationLock);
    g_EnumerationCount = 0;
    return STATUS_SUCCESS;
}

void KeyUninitialize()
{
    QvDestroyRwLock(&g_EnumerationLock);
}

uint32_t KeyEnumerationCount()
{
    ReadHold hold(&g_EnumerationLock);
    return g_EnumerationCount;
}

// Takes either no index name or a name with the unique flag; a name without the flag is refused
// before anything is allocated.
STATUS KeyOpenEnumeration(VolatileKey *key, PCUNICODE_STRING index, uint8_t unique, KeyEnumeration **result)
{
    if (index != nullptr && unique == 0) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Unsupported type of enumeration");
        return STATUS_NOT_IMPLEMENTED;
    }
    auto *enumeration = static_cast<KeyEnumeration *>(StmPoolAlloc(sizeof(KeyEnumeration), ENUMERATION_TAG));
    if (enumeration == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Context allocation failed:%!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Leaves Cursor and Index.Buffer null, which closing relies on to tell what there is to
    // release.
    new (enumeration) KeyEnumeration{};
    if (index != nullptr) {
        // Lengths are in bytes: a two-character name has Length 4, takes 6 bytes here and gets its
        // terminator at copy[2].
        auto *copy = static_cast<WCHAR *>(StmPoolAlloc(size_t(index->Length) + sizeof(WCHAR), INDEX_TAG));
        if (copy == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Index allocation failed:%!STATUS!",
                     STATUS_INSUFFICIENT_RESOURCES);
            // The key is not yet opened and the enumeration not yet listed, so freeing the block
            // undoes everything.
            StmPoolFree(enumeration, ENUMERATION_TAG);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(copy, index->Buffer, index->Length);
        copy[index->Length / sizeof(WCHAR)] = 0;
        enumeration->Index = {index->Length, USHORT(index->Length + sizeof(WCHAR)), copy};
    }
    // The caller holds the key open, so it cannot go meanwhile; the enumeration keeps it.
    KeyAddOpen(key);
    enumeration->Key = key;
    enumeration->Unique = unique;
    {
        WriteHold hold(&g_EnumerationLock);
        InsertTailList(&g_Enumerations, &enumeration->Link);
        g_EnumerationCount++;
    }
    *result = enumeration;
    return STATUS_SUCCESS;
}

// Unlinks the enumeration first, then gives back its opens with the list lock released, because
// releasing a key takes tree locks and may free keys.
STATUS KeyCloseEnumeration(KeyEnumeration *enumeration)
{
    {
        WriteHold hold(&g_EnumerationLock);
        RemoveEntryList(&enumeration->Link);
        g_EnumerationCount--;
    }
    // This is the cursor's own open on the last key returned; the one handed to the caller is
    // closed separately.
    if (enumeration->Cursor != nullptr) {
        KeyReleaseOpen(enumeration->Cursor);
    }
    KeyReleaseOpen(enumeration->Key);
    if (enumeration->Index.Buffer != nullptr) {
        StmPoolFree(enumeration->Index.Buffer, INDEX_TAG);
    }
    StmPoolFree(enumeration, ENUMERATION_TAG);
    return STATUS_SUCCESS;
}

// Moves on from the last key returned and skips keys marked deleted: with a, b and c in the table,
// the cursor on a and b deleted, it returns c. The key returned carries an open that the caller
// must close.
STATUS KeyEnumerateNext(KeyEnumeration *enumeration, VolatileKey **result)
{
    // The cursor's open keeps this key in the table even if it has been deleted since, so the walk
    // can restart from it.
    VolatileKey *previous = enumeration->Cursor;
    VolatileKey *found = nullptr;
    STATUS status = STATUS_NOT_FOUND;
    {
        GoverningHold hold(enumeration->Key, false);
        KeySubkeys *subkeys = enumeration->Key->Subkeys.load(std::memory_order_acquire);
        // Also true when a key further up was deleted, and it takes precedence over subkeys still
        // in the table.
        if (KeyIsGone(enumeration->Key)) {
            status = STATUS_KEY_DELETED;
        } else if (subkeys != nullptr) {
            void *cursor = previous != nullptr ? RestartKeyOfElement(previous) : nullptr;
            while (void *element = RtlEnumerateGenericTableWithoutSplayingAvl(&subkeys->Table, &cursor)) {
                auto *key = static_cast<VolatileKey *>(element);
                if (!KeyIsDeleted(key)) {
                    found = key;
                    break;
                }
            }
        }
        // Both opens are taken before the lock is left, otherwise the key could be deleted and
        // freed in between.
        if (found != nullptr) {
            KeyAddOpen(found); // the caller's
            KeyAddOpen(found); // the cursor's
            status = STATUS_SUCCESS;
            enumeration->Cursor = found;
        }
    }
    // The cursor stays where it was, so a later call can still find a key added after it.
    if (found == nullptr) {
        return status;
    }
    // Done only after the hold has ended, because KeyReleaseOpen takes the governing lock itself,
    // exclusive for a deleted key, and this may be the close that frees it.
    if (previous != nullptr) {
        KeyReleaseOpen(previous);
    }
    *result = found;
    return STATUS_SUCCESS;
}
