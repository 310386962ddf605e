// Records keyed by a 64-bit number, hashed by identity so a test can aim keys at buckets, and
// kept in ascending key order inside each bucket.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "HashBucketAccess.h"
#include "HashTable.h"

// Link must stay the first member, because RecordOf turns an entry pointer into a record pointer
// with a plain cast.
struct Record {
    LIST_ENTRY Link;
    uint64_t Key;
};

inline Record *RecordOf(LIST_ENTRY *entry)
{
    return reinterpret_cast<Record *>(entry);
}

// Both functions must give the same hash for the same key, or a lookup would search a different
// bucket from the one the entry was put in.
struct IdentityKeys final : HashKeyOperations {
    uint64_t HashEntry(LIST_ENTRY *entry) override { return RecordOf(entry)->Key; }
    uint64_t HashKey(const void *key) override { return *static_cast<const uint64_t *>(key); }
};

struct AscendingMatch final : OrderedHashMatch {
protected:
    // Relies on the ascending order: searching for 16 among 0 and 32 continues past 0 and stops at
    // 32, since 16 cannot come later.
    HashMatchResult Order(LIST_ENTRY *entry, const void *key) override
    {
        uint64_t searched = *static_cast<const uint64_t *>(key);
        if (RecordOf(entry)->Key == searched) {
            return HashMatchFound;
        }
        return RecordOf(entry)->Key > searched ? HashMatchStop : HashMatchContinue;
    }
};

// Inserts when absent, as the calling order prescribes; false when the key was present.
inline bool InsertRecord(HashTable *table, Record *record)
{
    AscendingMatch match;
    // One exclusive access covers both the search and the insert, so no other thread can add the
    // same key in between.
    HashBucketAccess access(table, &record->Key, HashBucketAccess::Exclusive);
    LIST_ENTRY *existing;
    if (QV_SUCCESS(access.Find(&match, &existing))) {
        return false;
    }
    access.Insert(&match, &record->Link);
    return true;
}

// The record is returned after the access has ended, so the caller must keep it alive.
inline Record *FindRecord(HashTable *table, uint64_t key)
{
    AscendingMatch match;
    HashBucketAccess access(table, &key, HashBucketAccess::Shared);
    LIST_ENTRY *entry;
    return QV_SUCCESS(access.Find(&match, &entry)) ? RecordOf(entry) : nullptr;
}

// Only unlinks the record; its storage stays with whoever inserted it.
inline bool RemoveRecord(HashTable *table, uint64_t key)
{
    AscendingMatch match;
    HashBucketAccess access(table, &key, HashBucketAccess::Exclusive);
    LIST_ENTRY *entry;
    if (QV_FAILED(access.Find(&match, &entry))) {
        return false;
    }
    access.Remove(entry);
    return true;
}

// Follows the circular list until it returns to the head, so an empty bucket gives an empty
// vector. No HashBucketAccess is held, so no other thread may be changing the bucket.
inline std::vector<uint64_t> BucketKeys(HashTable *table, uint32_t index)
{
    std::vector<uint64_t> keys;
    LIST_ENTRY *head;
    table->GetBucketHead(index, &head);
    for (LIST_ENTRY *entry = head->Flink; entry != head; entry = entry->Flink) {
        keys.push_back(RecordOf(entry)->Key);
    }
    return keys;
}
