// The key tree's keys, subkey tables, open counts and values (see KeyTree.h).
#include "KeyTree.h"

#include <cstring>
#include <new>

#include "Pool.h"
#include "Trace.h"
#include "ValueList.h"
#include "VolatileNodes.h"

namespace {

constexpr uint32_t SUBKEY_TABLE_TAG = PoolTag("ST04");
constexpr uint32_t SUBKEY_TAG = PoolTag("ST05");
constexpr uint32_t ROOT_KEY_TAG = PoolTag("ST06");
constexpr USHORT MAXIMUM_KEY_NAME_BYTES = 0xFFFE;
constexpr uint8_t LAST_LOCKED_LEVEL = 1;

// A subkey table of level 0 or 1, with its lock.
struct LockedSubkeys {
    KeySubkeys Subkeys;
    QvRwLock Lock;
};

GENERIC_COMPARE_RESULTS CompareKeys(GenericAvlTable *, const void *first, const void *second)
{
    return CompareNames(&static_cast<const VolatileKey *>(first)->Name,
                        &static_cast<const VolatileKey *>(second)->Name);
}

// A new key's fields; a subkey gets its own copy of the name.
STATUS KeyInitializeKey(VolatileKey *key, VolatileKey *parent, uint8_t isVolatile, PCUNICODE_STRING name)
{
    UNICODE_STRING copy{};
    if (name != nullptr) {
        auto *buffer = static_cast<WCHAR *>(StmPoolAlloc(size_t(name->Length) + sizeof(WCHAR), SUBKEY_TAG));
        if (buffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(buffer, name->Buffer, name->Length);
        buffer[name->Length / sizeof(WCHAR)] = 0;
        copy = {name->Length, USHORT(name->Length + sizeof(WCHAR)), buffer};
    }
    key->Name = copy;
    key->OpenCount.store(0, std::memory_order_relaxed);
    key->Flags.store(isVolatile != 0 ? KEY_FLAG_VOLATILE : 0, std::memory_order_relaxed);
    key->Parent = parent;
    InitializeListHead(&key->Values);
    key->Subkeys.store(nullptr, std::memory_order_relaxed);
    return STATUS_SUCCESS;
}

// The key's subkey table, one level below the table the key is in (level 0 for a root).
STATUS KeyInitializeSubkeys(VolatileKey *key)
{
    uint32_t level = 0;
    if (key->Parent != nullptr) {
        const uint8_t parentLevel = key->Parent->Subkeys.load(std::memory_order_acquire)->Level;
        if (parentLevel == KEY_MAXIMUM_LEVEL) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Unsupported level:%u", parentLevel);
            return STATUS_INVALID_PARAMETER;
        }
        level = parentLevel + 1u;
    }
    const bool locked = level <= LAST_LOCKED_LEVEL;
    void *block = StmPoolAlloc(locked ? sizeof(LockedSubkeys) : sizeof(KeySubkeys), SUBKEY_TABLE_TAG);
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *subkeys = static_cast<KeySubkeys *>(block);
    subkeys->Level = uint8_t(level);
    subkeys->Volatile = (key->Flags.load(std::memory_order_relaxed) & KEY_FLAG_VOLATILE) != 0 ? 1 : 0;
    subkeys->Lock = nullptr;
    if (locked) {
        auto *withLock = static_cast<LockedSubkeys *>(block);
        QvInitializeRwLock(&withLock->Lock);
        subkeys->Lock = &withLock->Lock;
    }
    RtlInitializeGenericTableAvl(&subkeys->Table, CompareKeys, AllocateTableNode<SUBKEY_TAG>,
                                 FreeTableNode<SUBKEY_TAG>, nullptr);
    key->Subkeys.store(subkeys, std::memory_order_release);
    return STATUS_SUCCESS;
}

// Frees what a key holds: its values, its subkeys with everything below them, its table and its
// name. Nothing of it may be open.
void FreeKeyContents(VolatileKey *key)
{
    FreeValues(&key->Values);
    if (KeySubkeys *subkeys = key->Subkeys.load(std::memory_order_acquire); subkeys != nullptr) {
        while (void *element = RtlEnumerateGenericTableAvl(&subkeys->Table, true)) {
            auto *child = static_cast<VolatileKey *>(element);
            FreeKeyContents(child);
            RtlDeleteStoredElementGenericTableAvl(&subkeys->Table, child);
        }
        if (subkeys->Lock != nullptr) {
            // A thread that closed the last child may still be leaving the lock.
            QvAcquireRwLockExclusive(subkeys->Lock);
            QvReleaseRwLock(subkeys->Lock);
            QvDestroyRwLock(subkeys->Lock);
        }
        StmPoolFree(subkeys, SUBKEY_TABLE_TAG);
    }
    if (key->Name.Buffer != nullptr) {
        StmPoolFree(key->Name.Buffer, SUBKEY_TAG);
    }
}

// One open less on each key up from this one while counts reach 0. A deleted key reaching 0 ends
// the walk: it is returned to be freed, and its parent keeps the count it holds for it until then.
VolatileKey *DropOpen(VolatileKey *key)
{
    for (VolatileKey *at = key; at != nullptr; at = at->Parent) {
        if (at->OpenCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
            return nullptr;
        }
        if (at->Parent != nullptr && KeyIsDeleted(at)) {
            return at;
        }
    }
    return nullptr;
}

// Takes a deleted, closed key out of its parent's table and frees it with its subtree; returns the
// next key to free, if its parent was deleted too and is now closed.
VolatileKey *FreeClosedKey(VolatileKey *key)
{
    VolatileKey *parent = key->Parent;
    {
        GoverningHold hold(parent, true);
        FreeKeyContents(key);
        RtlDeleteStoredElementGenericTableAvl(&parent->Subkeys.load(std::memory_order_relaxed)->Table, key);
    }
    return DropOpen(parent);
}

} // namespace

GoverningHold::GoverningHold(VolatileKey *key, bool exclusive)
{
    for (;;) {
        m_Lock = KeyGoverningLock(key);
        if (exclusive) {
            QvAcquireRwLockExclusive(m_Lock);
        } else {
            QvAcquireRwLockShared(m_Lock);
        }
        if (KeyGoverningLock(key) == m_Lock) {
            return;
        }
        QvReleaseRwLock(m_Lock);
    }
}

QvRwLock *KeyGoverningLock(VolatileKey *key)
{
    VolatileKey *at = key;
    for (;;) {
        KeySubkeys *subkeys = at->Subkeys.load(std::memory_order_acquire);
        // A root always has its table at level 0, so the walk ends at the latest there.
        if ((subkeys != nullptr && subkeys->Lock != nullptr) || at->Parent == nullptr) {
            return subkeys->Lock;
        }
        at = at->Parent;
    }
}

bool KeyIsDeleted(const VolatileKey *key)
{
    return (key->Flags.load(std::memory_order_acquire) & KEY_FLAG_DELETED) != 0;
}

bool KeyIsGone(const VolatileKey *key)
{
    for (const VolatileKey *at = key; at != nullptr; at = at->Parent) {
        if (KeyIsDeleted(at)) {
            return true;
        }
    }
    return false;
}

void KeyAddOpen(VolatileKey *key)
{
    for (VolatileKey *at = key; at != nullptr; at = at->Parent) {
        if (at->OpenCount.fetch_add(1, std::memory_order_acq_rel) != 0) {
            return;
        }
    }
}

void KeyReleaseOpen(VolatileKey *key)
{
    VolatileKey *closed = nullptr;
    {
        GoverningHold hold(key, KeyIsDeleted(key));
        closed = DropOpen(key);
    }
    while (closed != nullptr) {
        closed = FreeClosedKey(closed);
    }
}

STATUS KeyCreateRoot(uint8_t isVolatile, VolatileKey **root)
{
    auto *key = static_cast<VolatileKey *>(StmPoolAlloc(sizeof(VolatileKey), ROOT_KEY_TAG));
    if (key == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "KeyCreateRoot failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    new (key) VolatileKey{};
    KeyInitializeKey(key, nullptr, isVolatile, nullptr);
    STATUS status = KeyInitializeSubkeys(key);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "KeyInitializeKey failed:%!STATUS!", status);
        StmPoolFree(key, ROOT_KEY_TAG);
        return status;
    }
    *root = key;
    return STATUS_SUCCESS;
}

void KeyFreeRoot(VolatileKey *root)
{
    FreeKeyContents(root);
    StmPoolFree(root, ROOT_KEY_TAG);
}

STATUS KeyCreate(VolatileKey *parent, PCUNICODE_STRING name, VolatileKey **result, uint8_t *created)
{
    if (name->Length >= MAXIMUM_KEY_NAME_BYTES) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Key name is too large:%!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    for (;;) {
        GoverningHold hold(parent, true);
        if (KeyIsGone(parent)) {
            return STATUS_KEY_DELETED;
        }
        KeySubkeys *subkeys = parent->Subkeys.load(std::memory_order_acquire);
        if (subkeys == nullptr) {
            STATUS status = KeyInitializeSubkeys(parent);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_STORAGE, "KeyInitializeSubkeys failed:%!STATUS!", status);
                return status;
            }
            subkeys = parent->Subkeys.load(std::memory_order_relaxed);
            if (subkeys->Lock != nullptr) {
                continue; // the new table's own lock governs the parent from now on
            }
        }
        VolatileKey probe{};
        probe.Name = *name;
        bool isNew = false;
        auto *key = static_cast<VolatileKey *>(
            RtlInsertElementGenericTableAvl(&subkeys->Table, &probe, sizeof(probe), &isNew));
        if (key == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_STORAGE, "Allocation failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (!isNew && KeyIsDeleted(key)) {
            return STATUS_KEY_DELETED;
        }
        if (isNew) {
            STATUS status = KeyInitializeKey(key, parent, subkeys->Volatile, name);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_STORAGE, "KeyInitializeKey failed:%!STATUS!", status);
                RtlDeleteStoredElementGenericTableAvl(&subkeys->Table, key);
                return status;
            }
        }
        KeyAddOpen(key);
        *created = isNew ? 1 : 0;
        *result = key;
        return STATUS_SUCCESS;
    }
}

STATUS KeyOpen(VolatileKey *parent, PCUNICODE_STRING name, VolatileKey **result)
{
    GoverningHold hold(parent, false);
    if (KeyIsGone(parent)) {
        return STATUS_KEY_DELETED;
    }
    KeySubkeys *subkeys = parent->Subkeys.load(std::memory_order_acquire);
    if (subkeys == nullptr) {
        return STATUS_NOT_FOUND;
    }
    VolatileKey probe{};
    probe.Name = *name;
    auto *key = static_cast<VolatileKey *>(RtlLookupElementGenericTableAvl(&subkeys->Table, &probe));
    if (key == nullptr) {
        return STATUS_NOT_FOUND;
    }
    if (KeyIsDeleted(key)) {
        return STATUS_KEY_DELETED;
    }
    KeyAddOpen(key);
    *result = key;
    return STATUS_SUCCESS;
}

STATUS KeyClose(VolatileKey *key)
{
    if (key->Parent == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_STORAGE, "KeyClose failed:%!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    KeyReleaseOpen(key);
    return STATUS_SUCCESS;
}

STATUS KeyDelete(VolatileKey *key)
{
    if (key->Parent == nullptr) {
        return STATUS_ACCESS_DENIED;
    }
    // Under the lock that looks the key up in its parent as well as its own, so that nothing opens
    // the key again once it is marked: its last close is then the one that frees it.
    GoverningHold parentHold(key->Parent, true);
    QvRwLock *own = KeyGoverningLock(key);
    const bool ownLock = own != KeyGoverningLock(key->Parent);
    if (ownLock) {
        QvAcquireRwLockExclusive(own);
    }
    key->Flags.fetch_or(KEY_FLAG_DELETED, std::memory_order_acq_rel);
    if (ownLock) {
        QvReleaseRwLock(own);
    }
    return STATUS_SUCCESS;
}

STATUS KeySetValue(VolatileKey *key, PCUNICODE_STRING name, const void *data, uint32_t length)
{
    GoverningHold hold(key, true);
    return KeyIsGone(key) ? STATUS_KEY_DELETED : WriteValue(&key->Values, name, data, length);
}

STATUS KeyQueryValue(VolatileKey *key, PCUNICODE_STRING name, RecordDescriptorEntry *entry)
{
    GoverningHold hold(key, false);
    return KeyIsGone(key) ? STATUS_KEY_DELETED : ReadValue(&key->Values, name, entry);
}

STATUS KeyDeleteValue(VolatileKey *key, PCUNICODE_STRING name)
{
    GoverningHold hold(key, true);
    if (KeyIsGone(key)) {
        return STATUS_KEY_DELETED;
    }
    DeleteValue(&key->Values, name);
    return STATUS_SUCCESS;
}
