// The tag cache: the tag sets of the records that queries read most, shared by every model
// instance of the process. 128 entries in a ring ordered from the most to the least recently
// stored (valid entries first; a lookup does not change the order): storing a new key when all are
// valid reuses the one stored longest ago. An entry holds the record's tag collection with one
// reference, or null for a record that does not exist.
//
// Only the tags pseudo attribute with an index value of at most 32 bytes is cached. The key is the
// collection GUID, the attribute GUID, the index value zero-padded to 32 bytes and the index
// length, so values that differ only in trailing zero bytes are different keys. Writers of a
// record invalidate its key while they hold its partition exclusively, and readers store a key
// while they hold it shared, so the cache never answers with tags older than the record's.
#pragma once

#include <cstdint>

#include "QvRwLock.h"
#include "RtlTypes.h"
#include "Status.h"

class ITagCollection;

struct SMCacheKey {
    uint8_t Bytes[64];
    uint32_t IndexLength;
    uint32_t Hash;
};

inline constexpr uint32_t SM_CACHE_ENTRIES = 128;
// Hash buckets of the valid entries: twice the entries keeps the chains short.
inline constexpr uint32_t SM_CACHE_BUCKETS = 256;
inline constexpr uint32_t SM_CACHE_MAXIMUM_INDEX = 32;

class SMCache {
public:
    SMCache();
    ~SMCache(); // releases every collection
    SMCache(const SMCache &) = delete;
    SMCache &operator=(const SMCache &) = delete;

    // False for a key the cache does not keep (another attribute, a longer index value).
    static bool MakeKey(const GUID &collection, const GUID &attribute, const void *index, uint32_t length,
                        SMCacheKey *key);

    // A hit: success with *tags holding a new reference (null for a record recorded as absent).
    // A miss: STATUS_OBJECT_NAME_NOT_FOUND.
    STATUS Lookup(const SMCacheKey &key, ITagCollection **tags);
    // Stores the collection (a reference of its own; null records an absent record) at the head.
    void Insert(const SMCacheKey &key, ITagCollection *tags);
    // Callers hold the key's partition of the collection exclusively.
    void Invalidate(const SMCacheKey &key);

    // Test view: how many entries are valid.
    uint32_t ValidCount();

private:
    static constexpr uint8_t NO_ENTRY = 0xFF;
    static_assert(SM_CACHE_ENTRIES <= NO_ENTRY && (SM_CACHE_BUCKETS & (SM_CACHE_BUCKETS - 1)) == 0);

    struct Entry {
        uint8_t Previous;
        uint8_t Next;
        uint8_t NextInBucket; // the bucket's next valid entry, NO_ENTRY at its end
        bool Valid;
        SMCacheKey Key;
        ITagCollection *Tags;
    };

    // Under the lock, shared or exclusive.
    int32_t FindValid(const SMCacheKey &key) const;
    uint8_t &BucketOf(uint32_t hash) { return m_Buckets[hash & (SM_CACHE_BUCKETS - 1)]; }
    void Unbucket(uint8_t index);
    void Unlink(uint8_t index);
    void LinkBeforeHead(uint8_t index);
    void Drop(Entry &entry);

    QvRwLock m_Lock;
    Entry m_Entries[SM_CACHE_ENTRIES];
    // The first valid entry of each bucket of key hashes, NO_ENTRY for none.
    uint8_t m_Buckets[SM_CACHE_BUCKETS];
    uint8_t m_Head = 0;
};
