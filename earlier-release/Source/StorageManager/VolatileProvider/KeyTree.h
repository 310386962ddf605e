// The volatile provider's key tree: every store is a root key, its collections are subkeys of the
// root, records are subkeys of their collection, and a record's sub-collections are subkeys of the
// record. A key holds named values (the value lists of ValueList.h) and, from its first subkey on,
// a table of subkeys ordered by name (case-sensitive).
//
// Locking: only the subkey tables at levels 0 (a root's) and 1 (a collection's) have a lock. The
// governing lock of a key is the lock of its own table when that table is at level 0 or 1, else
// the lock of the nearest ancestor's table at level 0 or 1: so one lock covers a store's
// collections, and one lock per collection covers its records and everything below them. Every
// operation takes the governing lock it needs for itself; none is held between calls.
//
// Lifetime: each open (create, open, a key handed out by an enumeration) adds one to the key's
// open count, and a key going from 0 to 1 adds one to its parent's, so a parent stays while any
// child is open. A deleted key can no longer be opened, created or enumerated; it and its subtree
// are freed by its last close. Root keys live for the process.
#pragma once

#include <atomic>
#include <cstdint>

#include "GenericAvlTable.h"
#include "ListEntry.h"
#include "QvRwLock.h"
#include "RtlTypes.h"
#include "StorageDefinitions.h"

struct KeySubkeys;

struct VolatileKey {
    UNICODE_STRING Name; // first: the subkey table's order; a copy stored after the key
    std::atomic<uint32_t> OpenCount;
    std::atomic<uint8_t> Flags; // KEY_FLAG_*
    VolatileKey *Parent;        // null for a root key
    LIST_ENTRY Values;          // of ValueBlock
    std::atomic<KeySubkeys *> Subkeys;
};

inline constexpr uint8_t KEY_FLAG_VOLATILE = 0x01;
inline constexpr uint8_t KEY_FLAG_DELETED = 0x02;

// The deepest subkey table level; a key whose table is at this level gets no subkeys.
inline constexpr uint8_t KEY_MAXIMUM_LEVEL = 255;

struct KeySubkeys {
    uint8_t Level;
    uint8_t Volatile;
    QvRwLock *Lock;        // levels 0 and 1 only, else null
    GenericAvlTable Table; // of VolatileKey
};

// An open enumeration of a key's subkeys.
struct KeyEnumeration {
    LIST_ENTRY Link; // in the process-wide list of open enumerations
    VolatileKey *Key;
    UNICODE_STRING Index; // the index name's copy, or empty
    uint8_t Unique;
    // The subkey last handed out, kept open so that the next call continues after it even when it
    // is deleted meanwhile.
    VolatileKey *Cursor;
};

// Sets up and tears down the list of open enumerations (part of InitializeVolatileStores and
// UninitializeVolatileStores).
STATUS KeyInitialize();
void KeyUninitialize();

STATUS KeyCreateRoot(uint8_t isVolatile, VolatileKey **root);
STATUS KeyCreate(VolatileKey *parent, PCUNICODE_STRING name, VolatileKey **key, uint8_t *created);
STATUS KeyOpen(VolatileKey *parent, PCUNICODE_STRING name, VolatileKey **key);
STATUS KeyClose(VolatileKey *key);
STATUS KeyDelete(VolatileKey *key);

STATUS KeySetValue(VolatileKey *key, PCUNICODE_STRING name, const void *data, uint32_t length);
STATUS KeyQueryValue(VolatileKey *key, PCUNICODE_STRING name, RecordDescriptorEntry *entry);
STATUS KeyDeleteValue(VolatileKey *key, PCUNICODE_STRING name);

// An index name needs the unique flag: STATUS_NOT_IMPLEMENTED otherwise. The enumeration holds
// its key open until it is closed.
STATUS KeyOpenEnumeration(VolatileKey *key, PCUNICODE_STRING index, uint8_t unique,
                          KeyEnumeration **enumeration);
STATUS KeyCloseEnumeration(KeyEnumeration *enumeration);
// The next subkey in name order that is not deleted, opened for the caller; STATUS_NOT_FOUND at
// the end.
STATUS KeyEnumerateNext(KeyEnumeration *enumeration, VolatileKey **key);

// Frees a root key with its whole tree, when no key of it is open any more (teardown).
void KeyFreeRoot(VolatileKey *root);

// The governing lock of a key (see above).
QvRwLock *KeyGoverningLock(VolatileKey *key);
// Number of open enumerations.
uint32_t KeyEnumerationCount();

// The tree's own parts, shared by its files.
bool KeyIsDeleted(const VolatileKey *key);
// Whether the key or one of its ancestors is deleted.
bool KeyIsGone(const VolatileKey *key);
// One more open on a key that cannot be freed meanwhile (its governing lock held, or already
// open); a key going from 0 to 1 adds one to its parent, and so on up.
void KeyAddOpen(VolatileKey *key);
// One open less, freeing the keys that were deleted and are now closed (no lock held).
void KeyReleaseOpen(VolatileKey *key);

// Holds a key's governing lock. A key's governing lock changes only when its own table is made at
// level 1, under the lock it had until then, so the lock is looked up again once held.
class GoverningHold {
public:
    GoverningHold(VolatileKey *key, bool exclusive);
    ~GoverningHold() { QvReleaseRwLock(m_Lock); }
    GoverningHold(const GoverningHold &) = delete;
    GoverningHold &operator=(const GoverningHold &) = delete;

private:
    QvRwLock *m_Lock;
};
