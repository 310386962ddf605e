// UidTable: the unique ids of one kind of reused id (processes or threads). An id keeps its
// unique id until an event gives it a new one or ends it; a replaced or ended unique id still
// resolves back to its id until 32 further unique ids have entered the reap queue, and a process
// table then announces it with a ReapProcess event.
#pragma once

#include <cstdint>

#include "IdTree.h"
#include "UidState.h"

class UidWatermark;

inline constexpr uint32_t UID_REAP_QUEUE_SLOTS = 32;

class UidTable {
public:
    // idTag, uidTag: pool tags of the two trees' nodes; reap: throw ReapProcess for evicted ids.
    UidTable(uint32_t idTag, uint32_t uidTag, bool reap, UidWatermark *watermark);
    ~UidTable();
    UidTable(const UidTable &) = delete;
    UidTable &operator=(const UidTable &) = delete;

    void StartCounter(uint64_t counter);
    // The id's unique id; with create, one is allocated for an id that has none.
    STATUS GetUid(uint64_t id, bool create, uint64_t *uid);
    // A new unique id for the id; its old one is queued for reaping.
    STATUS NewUid(uint64_t id, uint64_t *uid);
    // The id ends: its unique id (allocated if it had none) is the result and is queued.
    STATUS DeleteId(uint64_t id, uint64_t *uid);
    // The id of a unique id still resolvable, and whether the id still maps to it.
    STATUS Lookup(uint64_t uid, UidLookup *lookup);

private:
    STATUS InternalNewUid(uint64_t id, uint64_t *uid);
    // Queues the unique id; true with *evicted set when that pushed an older one out.
    bool Queue(uint64_t uid, uint64_t *evicted);
    void ReapEvicted(uint64_t uid, const char *failure);

    struct ReapSlot {
        uint64_t Uid;
        bool Valid;
    };

    QvRwLock m_Lock;
    IdTree m_Ids;
    IdTree m_Uids;
    UidCounter m_Counter;
    ReapSlot m_ReapQueue[UID_REAP_QUEUE_SLOTS] = {};
    uint32_t m_NextSlot = 0;
    bool m_Reap;
};
