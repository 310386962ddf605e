#include "UidTable.h"

#include "ReapProcessEvent.h"
#include "Trace.h"

UidTable::UidTable(uint32_t idTag, uint32_t uidTag, bool reap, UidWatermark *watermark)
    : m_Ids(IdTree::Key::Id, idTag), m_Uids(IdTree::Key::Uid, uidTag), m_Counter(watermark), m_Reap(reap)
{
    QvInitializeRwLock(&m_Lock);
}

UidTable::~UidTable()
{
    QvDestroyRwLock(&m_Lock);
}

void UidTable::StartCounter(uint64_t counter)
{
    WriteHold hold(&m_Lock);
    m_Counter.Start(counter);
}

// Under the write lock. The unique-id element goes in first, so a failure of either insertion
// leaves both trees and the counter as they were.
STATUS UidTable::InternalNewUid(uint64_t id, uint64_t *uid)
{
    const uint64_t fresh = m_Counter.Peek();
    if (m_Uids.Insert({id, fresh}) == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Couldn't insert to UID AVL tree in InternalNewUid");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IdEntry *entry = m_Ids.Insert({id, fresh});
    if (entry == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Couldn't insert to ID AVL tree in InternalNewUid");
        m_Uids.Remove(fresh);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->Uid = fresh;
    m_Counter.Advance();
    *uid = fresh;
    return STATUS_SUCCESS;
}

bool UidTable::Queue(uint64_t uid, uint64_t *evicted)
{
    for (ReapSlot &slot : m_ReapQueue) {
        if (slot.Valid && slot.Uid == uid) {
            slot.Valid = false;
        }
    }
    ReapSlot &slot = m_ReapQueue[m_NextSlot];
    bool evicting = slot.Valid;
    if (evicting) {
        IdEntry *byUid = m_Uids.Find(slot.Uid);
        if (byUid != nullptr) {
            IdEntry *byId = m_Ids.Find(byUid->Id);
            if (byId != nullptr && byId->Uid == slot.Uid) {
                m_Ids.Remove(byId->Id);
            }
            m_Uids.Remove(slot.Uid);
        }
        *evicted = slot.Uid;
    }
    slot = {uid, true};
    m_NextSlot = (m_NextSlot + 1) % UID_REAP_QUEUE_SLOTS;
    return evicting;
}

// After the table lock is released; a failure is logged with the caller's line and changes nothing.
void UidTable::ReapEvicted(uint64_t uid, const char *failure)
{
    STATUS status = m_Reap ? ThrowReapEvent(uid) : STATUS_SUCCESS;
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, failure, status);
    }
}

STATUS UidTable::GetUid(uint64_t id, bool create, uint64_t *uid)
{
    *uid = 0;
    STATUS status = STATUS_NOT_FOUND;
    {
        ReadHold hold(&m_Lock);
        if (IdEntry *entry = m_Ids.Find(id)) {
            *uid = entry->Uid;
            return STATUS_SUCCESS;
        }
    }
    if (create) {
        WriteHold hold(&m_Lock);
        if (IdEntry *entry = m_Ids.Find(id)) {
            *uid = entry->Uid;
            return STATUS_SUCCESS;
        }
        status = InternalNewUid(id, uid);
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "GetUid failure: %!STATUS!", status);
    }
    return status;
}

STATUS UidTable::NewUid(uint64_t id, uint64_t *uid)
{
    *uid = 0;
    bool evicting = false;
    uint64_t evicted = 0;
    STATUS status;
    {
        WriteHold hold(&m_Lock);
        IdEntry *entry = m_Ids.Find(id);
        uint64_t old = entry != nullptr ? entry->Uid : 0;
        status = InternalNewUid(id, uid);
        if (QV_SUCCESS(status) && entry != nullptr) {
            evicting = Queue(old, &evicted);
        }
    }
    if (evicting) {
        ReapEvicted(evicted, "Couldn't throw event: %!STATUS!");
    }
    return status;
}

STATUS UidTable::DeleteId(uint64_t id, uint64_t *uid)
{
    *uid = 0;
    bool evicting = false;
    uint64_t evicted = 0;
    {
        WriteHold hold(&m_Lock);
        if (IdEntry *entry = m_Ids.Find(id)) {
            *uid = entry->Uid;
        } else {
            STATUS status = InternalNewUid(id, uid);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL,
                         "Couldn't insert ID %I64x for deletion: %!STATUS!", id, status);
                return status;
            }
        }
        evicting = Queue(*uid, &evicted);
    }
    if (evicting) {
        ReapEvicted(evicted, "Couldn't reap uid: %!STATUS!");
    }
    return STATUS_SUCCESS;
}

STATUS UidTable::Lookup(uint64_t uid, UidLookup *lookup)
{
    *lookup = {};
    ReadHold hold(&m_Lock);
    IdEntry *entry = m_Uids.Find(uid);
    if (entry == nullptr) {
        return STATUS_NOT_FOUND;
    }
    IdEntry *current = m_Ids.Find(entry->Id);
    lookup->Current = current != nullptr && current->Uid == uid ? 1 : 0;
    lookup->Id = entry->Id;
    lookup->Uid = uid;
    return STATUS_SUCCESS;
}
