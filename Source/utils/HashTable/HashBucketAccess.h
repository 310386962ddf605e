// Scoped access to the bucket a key hashes to, in the table's calling order: the table lock is
// taken shared first and the bucket lock inside it, and both are released in reverse when the
// access ends (which is when a requested growth runs). Removals go through the same path, so
// no removal can ever race a resize.
#pragma once

#include "HashTable.h"

class HashBucketAccess {
public:
    enum Mode { Shared, Exclusive };

    HashBucketAccess(HashTable *table, const void *key, Mode mode);
    ~HashBucketAccess();
    HashBucketAccess(const HashBucketAccess &) = delete;
    HashBucketAccess &operator=(const HashBucketAccess &) = delete;

    STATUS Find(HashMatch *match, LIST_ENTRY **entry);
    // Exclusive access only.
    void Insert(HashMatch *match, LIST_ENTRY *entry);
    // Exclusive access only; the entry must hash to this bucket.
    void Remove(LIST_ENTRY *entry);

private:
    HashTable *m_Table;
    const void *m_Key;
    uint32_t m_Index = 0;
};
