/*
 * Maps ids to unique ids that are allocated, inherited from a parent id or given by the caller.
 * Each public method takes the table's lock for its whole run, and the writing paths store through
 * InternalSetUid, which expects the write lock to be held already.
 */
#include "TreeTable.h"

#include "Pool.h"

namespace {
constexpr uint32_t POOL_TAG_TREE_NODE = PoolTag("UidR");
}

TreeTable::TreeTable(UidWatermark *watermark)
    : m_Ids(IdTree::Key::Id, POOL_TAG_TREE_NODE), m_Counter(watermark)
{
    QvInitializeRwLock(&m_Lock);
}

TreeTable::~TreeTable()
{
    QvDestroyRwLock(&m_Lock);
}

void TreeTable::StartCounter(uint64_t counter)
{
    WriteHold hold(&m_Lock);
    m_Counter.Start(counter);
}

// Under the write lock.
STATUS TreeTable::InternalSetUid(uint64_t id, uint64_t uid)
{
    // For an id already present Insert returns the existing element unchanged, so the assignment
    // below is what replaces its unique id.
    IdEntry *entry = m_Ids.Insert({id, uid});
    if (entry == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->Uid = uid;
    return STATUS_SUCCESS;
}

STATUS TreeTable::Lookup(uint64_t id, uint64_t *uid)
{
    // Shared access is enough, since a lookup in an AVL table does not rearrange it.
    ReadHold hold(&m_Lock);
    IdEntry *entry = m_Ids.Find(id);
    *uid = entry != nullptr ? entry->Uid : 0;
    return entry != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

STATUS TreeTable::LookupOrCreate(uint64_t id, uint64_t *uid)
{
    *uid = 0;
    // Search and insert share one write hold; otherwise two callers could each allocate a unique
    // id for the same id.
    WriteHold hold(&m_Lock);
    if (IdEntry *entry = m_Ids.Find(id)) {
        *uid = entry->Uid;
        return STATUS_SUCCESS;
    }
    const uint64_t fresh = m_Counter.Peek();
    STATUS status = InternalSetUid(id, fresh);
    if (QV_SUCCESS(status)) {
        // The counter moves only once the entry is stored, so a failed insert uses up no number.
        m_Counter.Advance();
        *uid = fresh;
    }
    return status;
}

STATUS TreeTable::Propagate(uint64_t parentId, uint64_t id, uint64_t *uid)
{
    *uid = 0;
    WriteHold hold(&m_Lock);
    if (IdEntry *entry = m_Ids.Find(id)) {
        *uid = entry->Uid;
        return STATUS_SUCCESS;
    }
    IdEntry *parent = m_Ids.Find(parentId);
    if (parent == nullptr) {
        return STATUS_NOT_FOUND;
    }
    uint64_t inherited = parent->Uid;
    STATUS status = InternalSetUid(id, inherited);
    if (QV_SUCCESS(status)) {
        *uid = inherited;
    }
    return status;
}

void TreeTable::Remove(uint64_t id)
{
    WriteHold hold(&m_Lock);
    m_Ids.Remove(id);
}

uint32_t TreeTable::Count()
{
    ReadHold hold(&m_Lock);
    return m_Ids.Count();
}

STATUS TreeTable::Accept(uint64_t id, bool overwrite, uint64_t *uid)
{
    WriteHold hold(&m_Lock);
    IdEntry *entry = m_Ids.Find(id);
    STATUS status = STATUS_SUCCESS;
    // If the id holds A and the caller brings B, overwrite stores B; without it *uid comes back as
    // A. An id without an entry takes B either way.
    if (entry == nullptr || (entry->Uid != *uid && overwrite)) {
        status = InternalSetUid(id, *uid);
    } else {
        *uid = entry->Uid;
    }
    if (QV_FAILED(status)) {
        *uid = 0;
    }
    return status;
}
