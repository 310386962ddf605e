/*
 * Remembers the answers of tag look-ups in a fixed array of entries, each holding a reference to a
 * tag collection or null for an answer without one. All entries form a ring with the newest at
 * m_Head and the invalid ones last; valid entries are also chained in hash buckets. Callers build
 * a key with MakeKey, then use it for Lookup, Insert or Invalidate. Lookups share the lock and do
 * not reorder the ring, so a full cache gives up the entry stored longest ago, even if it is read
 * often.
 */
#include "SMCache.h"

#include <cstring>

#include "ISituationalModelQuery.h"
#include "ITagSet.h"

namespace {
uint32_t HashKey(const SMCacheKey &key)
{
    uint64_t hash = 0xcbf29ce484222325ULL ^ key.IndexLength;
    for (size_t i = 0; i < sizeof(key.Bytes); i += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, key.Bytes + i, sizeof(word));
        hash = (hash ^ word) * 0x100000001b3ULL;
        hash ^= hash >> 29;
    }
    return uint32_t(hash ^ (hash >> 32));
}

bool SameKey(const SMCacheKey &a, const SMCacheKey &b)
{
    // The length counts too: unused bytes are zero, so a two-byte index and an eight-byte one of
    // the same value look alike in Bytes.
    return a.IndexLength == b.IndexLength && std::memcmp(a.Bytes, b.Bytes, sizeof(a.Bytes)) == 0;
}
} // namespace

SMCache::SMCache()
{
    QvInitializeRwLock(&m_Lock);
    std::memset(m_Buckets, NO_ENTRY, sizeof(m_Buckets));
    for (uint32_t i = 0; i < SM_CACHE_ENTRIES; i++) {
        m_Entries[i] = Entry{uint8_t((i + SM_CACHE_ENTRIES - 1) % SM_CACHE_ENTRIES),
                             uint8_t((i + 1) % SM_CACHE_ENTRIES),
                             NO_ENTRY,
                             false,
                             {},
                             nullptr};
    }
}

SMCache::~SMCache()
{
    for (Entry &entry : m_Entries) {
        Drop(entry);
    }
    QvDestroyRwLock(&m_Lock);
}

bool SMCache::MakeKey(const GUID &collection, const GUID &attribute, const void *index, uint32_t length,
                      SMCacheKey *key)
{
    if (!(attribute == TAGS_ATTRIBUTE_ID) || length > SM_CACHE_MAXIMUM_INDEX) {
        return false;
    }
    std::memset(key, 0, sizeof(*key));
    std::memcpy(key->Bytes, &collection, sizeof(GUID));
    std::memcpy(key->Bytes + sizeof(GUID), &attribute, sizeof(GUID));
    if (length != 0) {
        std::memcpy(key->Bytes + 2 * sizeof(GUID), index, length);
    }
    key->IndexLength = length;
    key->Hash = HashKey(*key);
    return true;
}

void SMCache::Unbucket(uint8_t index)
{
    // Walks the chain by its links, so the first entry needs no special case. The entry must be in
    // its bucket, as there is no check for the chain's end.
    uint8_t *link = &BucketOf(m_Entries[index].Key.Hash);
    while (*link != index) {
        link = &m_Entries[*link].NextInBucket;
    }
    *link = m_Entries[index].NextInBucket;
    m_Entries[index].NextInBucket = NO_ENTRY;
}

void SMCache::Drop(Entry &entry)
{
    if (entry.Valid) {
        Unbucket(uint8_t(&entry - m_Entries));
        if (entry.Tags != nullptr) {
            entry.Tags->Release();
        }
    }
    entry.Tags = nullptr;
    entry.Valid = false;
}

int32_t SMCache::FindValid(const SMCacheKey &key) const
{
    // Only valid entries are in the buckets, and valid keys are distinct.
    for (uint8_t i = m_Buckets[key.Hash & (SM_CACHE_BUCKETS - 1)]; i != NO_ENTRY;
         i = m_Entries[i].NextInBucket) {
        if (m_Entries[i].Key.Hash == key.Hash && SameKey(m_Entries[i].Key, key)) {
            return int32_t(i);
        }
    }
    return -1;
}

STATUS SMCache::Lookup(const SMCacheKey &key, ITagCollection **tags)
{
    *tags = nullptr;
    ReadHold hold(&m_Lock);
    int32_t found = FindValid(key);
    if (found < 0) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (ITagCollection *stored = m_Entries[found].Tags) {
        // The reference is taken under the lock; afterwards another thread may drop the entry and
        // release its collection.
        stored->AddRef();
        *tags = stored;
    }
    return STATUS_SUCCESS;
}

void SMCache::Unlink(uint8_t index)
{
    Entry &entry = m_Entries[index];
    if (m_Head == index) {
        m_Head = entry.Next;
    }
    m_Entries[entry.Previous].Next = entry.Next;
    m_Entries[entry.Next].Previous = entry.Previous;
}

// Makes the entry the last of the ring, just before the head.
void SMCache::LinkBeforeHead(uint8_t index)
{
    Entry &entry = m_Entries[index];
    Entry &head = m_Entries[m_Head];
    entry.Next = m_Head;
    entry.Previous = head.Previous;
    m_Entries[head.Previous].Next = index;
    head.Previous = index;
}

void SMCache::Insert(const SMCacheKey &key, ITagCollection *tags)
{
    WriteHold hold(&m_Lock);
    int32_t found = FindValid(key);
    // Valid entries come first in the ring, so its last entry is an invalid one while any is,
    // else the one stored longest ago.
    uint8_t index = found >= 0 ? uint8_t(found) : m_Entries[m_Head].Previous;
    Entry &entry = m_Entries[index];
    // Must come before the new key is stored, because Drop finds the bucket by the old key's hash.
    // It may also release the collection passed in, so the caller needs a reference of its own.
    Drop(entry);
    if (tags != nullptr) {
        tags->AddRef();
    }
    entry.Key = key;
    entry.Tags = tags;
    entry.Valid = true;
    uint8_t &bucket = BucketOf(key.Hash);
    entry.NextInBucket = bucket;
    bucket = index;
    if (index != m_Head) {
        Unlink(index);
        LinkBeforeHead(index);
        m_Head = index;
    }
}

void SMCache::Invalidate(const SMCacheKey &key)
{
    // Writers hold the record's partition exclusively, so no query of this key stores an entry
    // between this look and the write hold: most writes find none and leave the lock shared.
    {
        ReadHold look(&m_Lock);
        if (FindValid(key) < 0) {
            return;
        }
    }
    WriteHold hold(&m_Lock);
    // Searched again because another thread may have reused or dropped the entry between the two
    // holds.
    int32_t found = FindValid(key);
    if (found < 0) {
        return;
    }
    Drop(m_Entries[found]);
    // Invalid entries stay behind the valid ones.
    if (m_Entries[found].Next != m_Head) {
        Unlink(uint8_t(found));
        LinkBeforeHead(uint8_t(found));
    }
}

uint32_t SMCache::ValidCount()
{
    ReadHold hold(&m_Lock);
    uint32_t count = 0;
    for (const Entry &entry : m_Entries) {
        count += entry.Valid ? 1 : 0;
    }
    return count;
}
