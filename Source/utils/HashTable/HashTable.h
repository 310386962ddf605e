// HashTable: the shared concurrent hash table. A fixed number of buckets, each an intrusive
// list with its own lock and entry count, under one table lock held shared for ordinary work
// and exclusively only while the table doubles. The table never allocates entries: callers
// embed a LIST_ENTRY at the start of their records.
//
// Calling order (HashBucketAccess.h does this for you):
//   lookup:  LockTable, GetBucketIndex, LockBucketShared, FindInBucket, use, UnlockBucket, UnlockTable
//   insert:  the same with LockBucketExclusive, FindInBucket again, InsertInBucket when absent
//   remove:  LockTable, GetBucketIndex, LockBucketExclusive, RemoveFromBucket, UnlockBucket,
//            UnlockTable (the table lock keeps a removal from racing a resize)
#pragma once

#include <cstddef>
#include <cstdint>

#include "HashMatch.h"
#include "ListEntry.h"
#include "Pool.h"
#include "Status.h"
#include "TableLock.h"

// Inserts stop requesting growth once the table has more buckets than this.
inline constexpr uint32_t HASH_TABLE_GROWTH_BUCKET_LIMIT = 8192;

struct HashBucket;

class HashTable : public PoolAllocated {
public:
    HashTable() = default;
    HashTable(const HashTable &) = delete;
    HashTable &operator=(const HashTable &) = delete;

    // Allocates the buckets and the table lock; 0xC000009A leaves nothing allocated.
    virtual STATUS Initialize(HashKeyOperations *keyOperations, uint32_t bucketCount, bool cacheAligned,
                              bool spinLocks);
    virtual ~HashTable();

    virtual void LockTable();
    // Releases the shared table lock and carries out a requested growth.
    virtual void UnlockTable();
    virtual uint32_t GetBucketCount();
    // Entries per bucket beyond which an insert requests growth; 0 never grows.
    virtual void SetGrowthThreshold(uint32_t entriesPerBucket);
    virtual uint32_t GetBucketEntryCount(uint32_t index);
    // Moves every entry to a new bucket array; the table lock must be held exclusively.
    virtual STATUS Resize(uint32_t newBucketCount);
    virtual STATUS GetBucketIndex(const void *key, uint32_t *index);
    virtual uint64_t HashKey(const void *key);
    virtual STATUS HashToBucketIndex(uint64_t hash, uint32_t *index);
    virtual void LockBucketShared(uint32_t index);
    virtual void LockBucketExclusive(uint32_t index);
    virtual void UnlockBucket(uint32_t index);
    // 0 with the first entry the match object accepts; 0xC0000225 when it stops or none matches.
    virtual STATUS FindInBucket(uint32_t index, const void *key, HashMatch *match, LIST_ENTRY **entry);
    virtual void InsertInBucket(uint32_t index, HashMatch *match, LIST_ENTRY *entry);
    virtual void RemoveFromBucket(uint32_t index, LIST_ENTRY *entry);
    virtual STATUS GetBucketHead(uint32_t index, LIST_ENTRY **head);

private:
    HashBucket *Bucket(uint32_t index) const;
    HashBucket *AllocateBuckets(uint32_t count);
    void FreeBuckets(HashBucket *buckets, uint32_t count);
    bool GrowthIsDue();

    HashKeyOperations *m_KeyOperations = nullptr;
    uint32_t m_BucketCount = 0;
    uint8_t *m_Buckets = nullptr;
    bool m_CacheAligned = false;
    bool m_SpinLocks = false;
    uint32_t m_Stride = 0;
    TableLock m_TableLock;
    uint32_t m_GrowthThreshold = 0;
    std::atomic<bool> m_GrowthRequested{false};
};
