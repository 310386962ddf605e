/*
 * Keeps {id, unique id} pairs in the runtime library's AVL table, ordered by the half chosen at
 * construction, and composes new unique ids from a counter. The table calls back into static
 * functions, which find their tree through TableContext. Nothing here takes a lock; that is left
 * to the owning table.
 */
#include "IdTree.h"

#include "Pool.h"
#include "Trace.h"
#include "UidSeams.h"
#include "UidWatermark.h"

IdTree::IdTree(Key key, uint32_t tag) : m_Key(key), m_Tag(tag)
{
    RtlInitializeGenericTableAvl(&m_Table, Compare, Allocate, Free, this);
}

IdTree::~IdTree()
{
    // Passing true restarts the enumeration at the first element each time, so no position has to
    // survive the deletion.
    while (auto *entry = static_cast<IdEntry *>(RtlEnumerateGenericTableAvl(&m_Table, true))) {
        RtlDeleteElementGenericTableAvl(&m_Table, entry);
    }
}

uint64_t IdTree::KeyOf(const IdEntry *entry) const
{
    return m_Key == Key::Id ? entry->Id : entry->Uid;
}

GENERIC_COMPARE_RESULTS IdTree::Compare(GenericAvlTable *table, const void *first, const void *second)
{
    auto *tree = static_cast<IdTree *>(table->TableContext);
    uint64_t a = tree->KeyOf(static_cast<const IdEntry *>(first));
    uint64_t b = tree->KeyOf(static_cast<const IdEntry *>(second));
    return a < b ? GenericLessThan : (a > b ? GenericGreaterThan : GenericEqual);
}

void *IdTree::Allocate(GenericAvlTable *table, uint32_t size)
{
    void *node = AllocatePool(NonPagedPool, size, static_cast<IdTree *>(table->TableContext)->m_Tag);
    if (node == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Couldn't allocate for ID table");
    }
    return node;
}

void IdTree::Free(GenericAvlTable *table, void *buffer)
{
    FreePool(buffer, static_cast<IdTree *>(table->TableContext)->m_Tag);
}

IdEntry *IdTree::Find(uint64_t key)
{
    // Both halves get the key, so the probe compares correctly whichever half the tree is ordered
    // by.
    IdEntry probe = {key, key};
    return static_cast<IdEntry *>(RtlLookupElementGenericTableAvl(&m_Table, &probe));
}

IdEntry *IdTree::Insert(const IdEntry &entry)
{
    return static_cast<IdEntry *>(RtlInsertElementGenericTableAvl(&m_Table, &entry, sizeof(entry), nullptr));
}

void IdTree::Remove(uint64_t key)
{
    IdEntry probe = {key, key};
    RtlDeleteElementGenericTableAvl(&m_Table, &probe);
}

IdEntry *IdTree::Next(void **cursor)
{
    return static_cast<IdEntry *>(RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, cursor));
}

uint32_t IdTree::Count() const
{
    return RtlNumberGenericTableElementsAvl(&m_Table);
}

uint64_t UidCounter::Peek()
{
    // The watermark is raised before an id is composed from this counter value.
    if (m_Watermark != nullptr) {
        m_Watermark->Raise(m_Next);
    }
    // With m_Next 5 and low time-stamp bits 0x12345 the id is 0x512345, and UidCounterOf gives 5
    // back. The mask keeps bit 63 clear.
    return ((m_Next << 20) & 0x7FFFFFFFFFFFFFFFULL) | (ReadTimeStampCounter() & 0xFFFFF);
}
