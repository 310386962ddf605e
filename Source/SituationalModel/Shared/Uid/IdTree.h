// The pieces both table kinds are made of: an AVL tree of {id, unique id} pairs keyed by either
// half and the counter that composes new unique ids.
#pragma once

#include <cstdint>

#include "GenericAvlTable.h"
#include "QvRwLock.h"
#include "Status.h"

class UidWatermark;

struct IdEntry {
    uint64_t Id;
    uint64_t Uid;
};

class IdTree {
public:
    enum class Key { Id, Uid };

    // tag: the pool tag of the tree's nodes.
    IdTree(Key key, uint32_t tag);
    ~IdTree(); // frees every element
    IdTree(const IdTree &) = delete;
    IdTree &operator=(const IdTree &) = delete;

    IdEntry *Find(uint64_t key);
    // The new element, the element already holding the entry's key, or null when no node could
    // be allocated ("Couldn't allocate for ID table").
    IdEntry *Insert(const IdEntry &entry);
    void Remove(uint64_t key);
    uint32_t Count() const;
    // In key order, smallest first: null starts, each call gives the next element, null after the
    // last. The tree must not change during a walk.
    IdEntry *Next(void **cursor);

private:
    static GENERIC_COMPARE_RESULTS Compare(GenericAvlTable *table, const void *first, const void *second);
    static void *Allocate(GenericAvlTable *table, uint32_t size);
    static void Free(GenericAvlTable *table, void *buffer);
    uint64_t KeyOf(const IdEntry *entry) const;

    GenericAvlTable m_Table;
    Key m_Key;
    uint32_t m_Tag;
};

// A table's unique-id counter (bits 20-62 of each id; bits 0-19 come from the time-stamp counter).
// Changed only under the table's write lock.
class UidCounter {
public:
    // watermark: null for a table whose counter is not persisted.
    explicit UidCounter(UidWatermark *watermark) : m_Watermark(watermark) {}

    void Start(uint64_t counter) { m_Next = counter; }
    // The unique id the next allocation gets; the watermark is raised (and stored) first when
    // the counter has reached it. The counter is not advanced.
    uint64_t Peek();
    void Advance() { ++m_Next; }
    uint64_t Next() const { return m_Next; }

private:
    UidWatermark *m_Watermark;
    uint64_t m_Next = 1;
};

// The counter of a unique id.
constexpr uint64_t UidCounterOf(uint64_t uid)
{
    return uid >> 20;
}
