/*
 * Binds one key and its bucket index at construction, so later calls work on that bucket alone.
 */
#include "HashBucketAccess.h"

HashBucketAccess::HashBucketAccess(HashTable *table, const void *key, Mode mode) : m_Table(table), m_Key(key)
{
    m_Table->LockTable();
    // Needs the table lock: a resize would change the modulus behind this index.
    m_Table->GetBucketIndex(key, &m_Index);
    if (mode == Exclusive) {
        m_Table->LockBucketExclusive(m_Index);
    } else {
        m_Table->LockBucketShared(m_Index);
    }
}

HashBucketAccess::~HashBucketAccess()
{
    // Must come first, as UnlockTable may resize the table and free this bucket.
    m_Table->UnlockBucket(m_Index);
    m_Table->UnlockTable();
}

STATUS HashBucketAccess::Find(HashMatch *match, LIST_ENTRY **entry)
{
    return m_Table->FindInBucket(m_Index, m_Key, match, entry);
}

void HashBucketAccess::Insert(HashMatch *match, LIST_ENTRY *entry)
{
    m_Table->InsertInBucket(m_Index, match, entry);
}

void HashBucketAccess::Remove(LIST_ENTRY *entry)
{
    m_Table->RemoveFromBucket(m_Index, entry);
}
