/*
 * Maps ids to unique ids and back through two trees, and delays the removal of ended or replaced
 * unique ids with a ring of 32 slots. GetUid, NewUid and DeleteId change trees, ring and counter
 * under the write lock; new pairs come from InternalNewUid and old ones leave through Queue. What
 * Queue pushes out is gathered in an Evicted list on the caller's stack, which ReapEvicted handles
 * once the lock is free. GetUid and NewUid also call EnforceLiveLimit, since they can raise the
 * number of live ids.
 */
#include "UidTable.h"

#include <chrono>
#include <iterator>

#include "ReapProcessEvent.h"
#include "Trace.h"
#include "TreeTable.h"
#include "UidSeams.h"

namespace {
// A full table is logged at most once in this many seconds.
constexpr int64_t LIMIT_LINE_SECONDS = 10;
constexpr int64_t NEVER_LOGGED = INT64_MIN;

int64_t SecondsNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

// m_Ids holds the current pair of an id; m_Uids also keeps the replaced ones, which is how Lookup
// still resolves them.
UidTable::UidTable(uint32_t idTag, uint32_t uidTag, bool reap, UidWatermark *watermark, TreeTable *trees,
                   const char *name)
    : m_Ids(IdTree::Key::Id, idTag), m_Uids(IdTree::Key::Uid, uidTag), m_Counter(watermark), m_Reap(reap),
      m_Trees(trees), m_Name(name)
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
    // Under NewUid the id may already be mapped; the assignment makes an entry that was there
    // before point to the new unique id.
    entry->Uid = fresh;
    m_Counter.Advance();
    *uid = fresh;
    return STATUS_SUCCESS;
}

// Under the write lock.
void UidTable::Queue(uint64_t uid, bool current, Evicted *evicted)
{
    // A unique id holds at most one valid slot. Clearing the earlier one makes a repeated DeleteId
    // restart the wait instead of evicting twice, and lets NewUid after DeleteId turn a current
    // slot into a replaced one.
    for (ReapSlot &slot : m_ReapQueue) {
        if (slot.Valid && slot.Uid == uid) {
            m_QueuedCurrent -= slot.Current ? 1 : 0;
            slot.Valid = false;
        }
    }
    ReapSlot &slot = m_ReapQueue[m_NextSlot];
    if (slot.Valid) {
        IdEntry *byUid = m_Uids.Find(slot.Uid);
        if (byUid != nullptr) {
            IdEntry *byId = m_Ids.Find(byUid->Id);
            // The mapping goes only if it still names the evicted unique id; after NewUid it names
            // a newer one and must stay.
            if (byId != nullptr && byId->Uid == slot.Uid) {
                m_Ids.Remove(byId->Id);
            }
            m_Uids.Remove(slot.Uid);
        }
        // For a slot marked current the mapping has just left m_Ids, so both terms of LiveCount
        // drop by one and the result is unchanged.
        m_QueuedCurrent -= slot.Current ? 1 : 0;
        evicted->Uids[evicted->Count++] = slot.Uid;
    }
    slot = {uid, true, current};
    m_QueuedCurrent += current ? 1 : 0;
    m_NextSlot = (m_NextSlot + 1) % UID_REAP_QUEUE_SLOTS;
}

bool UidTable::QueuedAsCurrent(uint64_t uid) const
{
    for (const ReapSlot &slot : m_ReapQueue) {
        if (slot.Valid && slot.Current && slot.Uid == uid) {
            return true;
        }
    }
    return false;
}

// Under the write lock. Unique ids grow with their counter, so the oldest live one is the first
// in the unique-id tree that its id still maps to and that is not queued; at most the 32 queued
// ones come before it.
void UidTable::EnforceLiveLimit(Evicted *evicted)
{
    // With a limit of 64, the 65th live id makes LiveCount 65; queuing the oldest as current
    // raises m_QueuedCurrent by one and brings it back to 64, although that id still resolves. The
    // bound on Count keeps Queue within the four entries of Evicted.
    const uint32_t limit = UidLiveIdLimit();
    // Each pass may push one unique id out of the queue; what is left over waits for the next call.
    while (LiveCount() > limit && evicted->Count < std::size(evicted->Uids)) {
        void *cursor = nullptr;
        IdEntry *oldest = nullptr;
        for (IdEntry *entry = m_Uids.Next(&cursor); entry != nullptr && oldest == nullptr;
             entry = m_Uids.Next(&cursor)) {
            IdEntry *byId = m_Ids.Find(entry->Id);
            if (byId != nullptr && byId->Uid == entry->Uid && !QueuedAsCurrent(entry->Uid)) {
                oldest = entry;
            }
        }
        if (oldest == nullptr) {
            return;
        }
        const uint64_t id = oldest->Id;
        const uint64_t uid = oldest->Uid;
        Queue(uid, true, evicted);
        const uint64_t deletions = m_LimitDeletions.fetch_add(1, std::memory_order_relaxed) + 1;
        const int64_t now = SecondsNow();
        int64_t last = m_LastLimitLine.load(std::memory_order_relaxed);
        // The sentinel is tested first because subtracting INT64_MIN from a time of zero or more
        // would overflow.
        const bool due = last == NEVER_LOGGED || now - last >= LIMIT_LINE_SECONDS;
        if (due && m_LastLimitLine.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
            QV_TRACE(
                TRACE_WARNING, FAC_SITUATIONAL_MODEL,
                "%s table holds %u live ids: id %I64x ends with the oldest unique id %I64x (%I64u so far)",
                m_Name, limit, id, uid, deletions);
        }
    }
}

// After the table lock is released; a failure is logged with the caller's line and changes nothing.
void UidTable::ReapEvicted(const Evicted &evicted, const char *failure)
{
    // Working from the caller's copy without m_Lock means that throwing an event does not hold up
    // other users of the table.
    for (uint32_t i = 0; i < evicted.Count; i++) {
        if (m_Trees != nullptr) {
            m_Trees->Remove(evicted.Uids[i]);
        }
        STATUS status = m_Reap ? ThrowReapEvent(evicted.Uids[i]) : STATUS_SUCCESS;
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, failure, status);
        }
    }
}

// Known ids are answered under the read lock alone. An ended id still gets its old unique id here
// until that is evicted.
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
    Evicted evicted{};
    if (create) {
        WriteHold hold(&m_Lock);
        // Another thread may have added the id between the two locks.
        if (IdEntry *entry = m_Ids.Find(id)) {
            *uid = entry->Uid;
            return STATUS_SUCCESS;
        }
        status = InternalNewUid(id, uid);
        if (QV_SUCCESS(status)) {
            EnforceLiveLimit(&evicted);
        }
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "GetUid failure: %!STATUS!", status);
    }
    ReapEvicted(evicted, "Couldn't reap uid: %!STATUS!");
    return status;
}

STATUS UidTable::NewUid(uint64_t id, uint64_t *uid)
{
    *uid = 0;
    Evicted evicted{};
    STATUS status;
    {
        WriteHold hold(&m_Lock);
        IdEntry *entry = m_Ids.Find(id);
        // Saved now because InternalNewUid overwrites the mapping in place.
        uint64_t old = entry != nullptr ? entry->Uid : 0;
        status = InternalNewUid(id, uid);
        if (QV_SUCCESS(status) && entry != nullptr) {
            Queue(old, false, &evicted);
        }
        if (QV_SUCCESS(status)) {
            EnforceLiveLimit(&evicted);
        }
    }
    ReapEvicted(evicted, "Couldn't throw event: %!STATUS!");
    return status;
}

// The mapping stays until eviction. No limit check is needed: an id created here is queued at once
// as current and adds nothing to LiveCount.
STATUS UidTable::DeleteId(uint64_t id, uint64_t *uid)
{
    *uid = 0;
    Evicted evicted{};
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
        Queue(*uid, true, &evicted);
    }
    ReapEvicted(evicted, "Couldn't reap uid: %!STATUS!");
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
    // An id that has ended but is still queued gives 1; a replaced unique id gives 0.
    lookup->Current = current != nullptr && current->Uid == uid ? 1 : 0;
    lookup->Id = entry->Id;
    lookup->Uid = uid;
    return STATUS_SUCCESS;
}

UidTableSizes UidTable::Sizes()
{
    // The lock makes the tree counts and m_QueuedCurrent, which LiveCount combines, belong to the
    // same moment.
    ReadHold hold(&m_Lock);
    return UidTableSizes{m_Ids.Count(), m_Uids.Count(), LiveCount(),
                         m_LimitDeletions.load(std::memory_order_relaxed)};
}
