// The objects a HashTable caller supplies: key operations (how entries and keys hash) and a
// match object per call (which entry is the searched one, and where a new entry goes).
#pragma once

#include <cstdint>

#include "ListEntry.h"

class HashKeyOperations {
public:
    // Hash of a stored entry (used when rehashing on growth).
    virtual uint64_t HashEntry(LIST_ENTRY *entry) = 0;
    // Hash of a searched key; must agree with HashEntry for the entry holding that key.
    virtual uint64_t HashKey(const void *key) = 0;

protected:
    ~HashKeyOperations() = default;
};

enum HashMatchResult : uint32_t {
    HashMatchContinue = 0, // go on with the next entry
    HashMatchStop = 1,     // the key would lie before this entry: not found
    HashMatchFound = 2,
};

class HashMatch {
public:
    virtual HashMatchResult Compare(LIST_ENTRY *entry, const void *key) = 0;
    // Links a new entry into a non-empty bucket at the position the last search remembered.
    virtual void LinkEntry(LIST_ENTRY *bucketHead, LIST_ENTRY *entry) = 0;

protected:
    ~HashMatch() = default;
};

// A match object for buckets kept in the order Order defines: a search that stops remembers the
// entry it stopped at, and a new entry is linked just before it (at the tail when the search
// ran off the end).
class OrderedHashMatch : public HashMatch {
public:
    HashMatchResult Compare(LIST_ENTRY *entry, const void *key) final
    {
        HashMatchResult result = Order(entry, key);
        m_InsertBefore = result == HashMatchStop ? entry : nullptr;
        return result;
    }

    void LinkEntry(LIST_ENTRY *bucketHead, LIST_ENTRY *entry) final
    {
        InsertTailList(m_InsertBefore != nullptr ? m_InsertBefore : bucketHead, entry);
    }

protected:
    ~OrderedHashMatch() = default;
    virtual HashMatchResult Order(LIST_ENTRY *entry, const void *key) = 0;

private:
    LIST_ENTRY *m_InsertBefore = nullptr;
};
