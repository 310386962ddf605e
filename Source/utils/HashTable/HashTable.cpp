#include "HashTable.h"

#include <new>

#include "BucketLock.h"
#include "CacheAligned.h"
#include "QvRwLock.h"
#include "Trace.h"

namespace {
constexpr uint32_t HASH_BUCKETS_TAG = PoolTag("QVHb");
// Stride used when the cache-aligned length of a bucket cannot be computed.
constexpr uint32_t FALLBACK_BUCKET_STRIDE = 128;
// Growth is due when the mean bucket holds a quarter of the threshold: 4 x total >= count x threshold.
constexpr uint64_t GROWTH_FILL_DIVISOR = 4;
} // namespace

// With spin locks chosen every access takes the bucket lock exclusively.
struct HashBucket {
    LIST_ENTRY Head;
    BucketLock Lock;
    std::atomic<pid_t> Owner;
    std::atomic<uint32_t> EntryCount;
};

HashBucket *HashTable::Bucket(uint32_t index) const
{
    return reinterpret_cast<HashBucket *>(m_Buckets + size_t(index) * m_Stride);
}

HashBucket *HashTable::AllocateBuckets(uint32_t count)
{
    auto *buckets = static_cast<uint8_t *>(
        QvAllocateCacheAligned(NonPagedPool, size_t(count) * m_Stride, HASH_BUCKETS_TAG));
    if (buckets == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < count; i++) {
        auto *bucket = new (buckets + size_t(i) * m_Stride) HashBucket;
        InitializeListHead(&bucket->Head);
        bucket->Lock.Initialize();
        bucket->Owner.store(0, std::memory_order_relaxed);
        bucket->EntryCount.store(0, std::memory_order_relaxed);
    }
    return reinterpret_cast<HashBucket *>(buckets);
}

void HashTable::FreeBuckets(HashBucket *buckets, uint32_t count)
{
    auto *bytes = reinterpret_cast<uint8_t *>(buckets);
    for (uint32_t i = 0; i < count; i++) {
        reinterpret_cast<HashBucket *>(bytes + size_t(i) * m_Stride)->~HashBucket();
    }
    QvFreeCacheAligned(buckets, HASH_BUCKETS_TAG);
}

STATUS HashTable::Initialize(HashKeyOperations *keyOperations, uint32_t bucketCount, bool cacheAligned,
                             bool spinLocks)
{
    // A table without buckets would divide by zero on the first lookup.
    if (keyOperations == nullptr || bucketCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    m_KeyOperations = keyOperations;
    m_CacheAligned = cacheAligned;
    m_SpinLocks = spinLocks;
    m_Stride = sizeof(HashBucket);
    if (cacheAligned && QV_FAILED(QvGetCacheAlignedElementLength(sizeof(HashBucket), &m_Stride))) {
        m_Stride = FALLBACK_BUCKET_STRIDE;
    }
    STATUS status = m_TableLock.Initialize();
    if (QV_FAILED(status)) {
        return status;
    }
    HashBucket *buckets = AllocateBuckets(bucketCount);
    if (buckets == nullptr) {
        m_TableLock.Destroy();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Buckets = reinterpret_cast<uint8_t *>(buckets);
    m_BucketCount = bucketCount;
    return STATUS_SUCCESS;
}

HashTable::~HashTable()
{
    if (m_Buckets != nullptr) {
        FreeBuckets(reinterpret_cast<HashBucket *>(m_Buckets), m_BucketCount);
        m_Buckets = nullptr;
    }
    m_TableLock.Destroy();
}

void HashTable::LockTable()
{
    m_TableLock.LockShared();
}

// Counted in 64 bits: count x threshold overflows 32 bits for large tables with high thresholds.
bool HashTable::GrowthIsDue()
{
    if (m_GrowthThreshold == 0) {
        return false;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < m_BucketCount; i++) {
        total += Bucket(i)->EntryCount.load(std::memory_order_relaxed);
    }
    return GROWTH_FILL_DIVISOR * total >= uint64_t(m_BucketCount) * m_GrowthThreshold;
}

void HashTable::UnlockTable()
{
    if (!m_GrowthRequested.load(std::memory_order_relaxed)) {
        m_TableLock.UnlockShared();
        return;
    }
    bool due = GrowthIsDue();
    m_TableLock.UnlockShared();
    // Waiting for the exclusive lock while this thread still holds this table shared would
    // wait for itself; the request stays for the release of the outer hold. Holds of other
    // tables do not stop the growth.
    if (m_TableLock.CurrentThreadHoldsShared()) {
        return;
    }
    if (!due) {
        m_GrowthRequested.store(false, std::memory_order_relaxed);
        return;
    }
    m_TableLock.LockExclusive();
    // Another thread may have doubled the table between our shared and exclusive holds.
    if (m_GrowthRequested.exchange(false, std::memory_order_relaxed)) {
        Resize(m_BucketCount * 2);
    }
    m_TableLock.UnlockExclusive();
}

uint32_t HashTable::GetBucketCount()
{
    return m_BucketCount;
}

void HashTable::SetGrowthThreshold(uint32_t entriesPerBucket)
{
    m_GrowthThreshold = entriesPerBucket;
}

uint32_t HashTable::GetBucketEntryCount(uint32_t index)
{
    return Bucket(index)->EntryCount.load(std::memory_order_relaxed);
}

STATUS HashTable::Resize(uint32_t newBucketCount)
{
    if (newBucketCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    HashBucket *fresh = AllocateBuckets(newBucketCount);
    if (fresh == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *freshBytes = reinterpret_cast<uint8_t *>(fresh);
    // Appending keeps each bucket's order: on a doubling, every new bucket takes its entries
    // from exactly one old bucket.
    for (uint32_t i = 0; i < m_BucketCount; i++) {
        LIST_ENTRY *head = &Bucket(i)->Head;
        while (!IsListEmpty(head)) {
            LIST_ENTRY *entry = RemoveHeadList(head);
            uint32_t target = uint32_t(m_KeyOperations->HashEntry(entry) % newBucketCount);
            auto *bucket = reinterpret_cast<HashBucket *>(freshBytes + size_t(target) * m_Stride);
            InsertTailList(&bucket->Head, entry);
            bucket->EntryCount.fetch_add(1, std::memory_order_relaxed);
        }
    }
    FreeBuckets(reinterpret_cast<HashBucket *>(m_Buckets), m_BucketCount);
    m_Buckets = freshBytes;
    m_BucketCount = newBucketCount;
    return STATUS_SUCCESS;
}

STATUS HashTable::GetBucketIndex(const void *key, uint32_t *index)
{
    return HashToBucketIndex(HashKey(key), index);
}

uint64_t HashTable::HashKey(const void *key)
{
    return m_KeyOperations->HashKey(key);
}

STATUS HashTable::HashToBucketIndex(uint64_t hash, uint32_t *index)
{
    *index = uint32_t(hash % m_BucketCount);
    return STATUS_SUCCESS;
}

void HashTable::LockBucketShared(uint32_t index)
{
    HashBucket *bucket = Bucket(index);
    if (m_SpinLocks) {
        bucket->Lock.LockExclusive();
    } else {
        bucket->Lock.LockShared();
    }
}

void HashTable::LockBucketExclusive(uint32_t index)
{
    HashBucket *bucket = Bucket(index);
    bucket->Lock.LockExclusive();
    bucket->Owner.store(QvCurrentThreadId(), std::memory_order_relaxed);
}

void HashTable::UnlockBucket(uint32_t index)
{
    HashBucket *bucket = Bucket(index);
    // Only an exclusive holder records itself; a shared holder finds no owner while it holds.
    if (bucket->Owner.load(std::memory_order_relaxed) != 0) {
        bucket->Owner.store(0, std::memory_order_relaxed);
        bucket->Lock.UnlockExclusive();
    } else if (m_SpinLocks) {
        bucket->Lock.UnlockExclusive();
    } else {
        bucket->Lock.UnlockShared();
    }
}

STATUS HashTable::FindInBucket(uint32_t index, const void *key, HashMatch *match, LIST_ENTRY **entry)
{
    LIST_ENTRY *head = &Bucket(index)->Head;
    for (LIST_ENTRY *current = head->Flink; current != head; current = current->Flink) {
        HashMatchResult result = match->Compare(current, key);
        if (result == HashMatchFound) {
            *entry = current;
            return STATUS_SUCCESS;
        }
        if (result == HashMatchStop) {
            break;
        }
    }
    *entry = nullptr;
    return STATUS_NOT_FOUND;
}

void HashTable::InsertInBucket(uint32_t index, HashMatch *match, LIST_ENTRY *entry)
{
    HashBucket *bucket = Bucket(index);
    if (IsListEmpty(&bucket->Head)) {
        InsertTailList(&bucket->Head, entry);
    } else {
        match->LinkEntry(&bucket->Head, entry);
    }
    uint32_t count = bucket->EntryCount.fetch_add(1, std::memory_order_relaxed) + 1;
    if (m_GrowthThreshold != 0 && count > m_GrowthThreshold &&
        m_BucketCount <= HASH_TABLE_GROWTH_BUCKET_LIMIT) {
        m_GrowthRequested.store(true, std::memory_order_relaxed);
    }
}

void HashTable::RemoveFromBucket(uint32_t index, LIST_ENTRY *entry)
{
    RemoveEntryList(entry);
    Bucket(index)->EntryCount.fetch_sub(1, std::memory_order_relaxed);
}

STATUS HashTable::GetBucketHead(uint32_t index, LIST_ENTRY **head)
{
    *head = &Bucket(index)->Head;
    return STATUS_SUCCESS;
}
