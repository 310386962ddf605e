// UidTable: the unique ids of one kind of reused id (processes or threads). An id keeps its
// unique id until an event gives it a new one or ends it; a replaced or ended unique id still
// resolves back to its id until 32 further unique ids have entered the reap queue, and a process
// table then announces it with a ReapProcess event and drops the tree id kept under it.
//
// Exits the kernel dropped would leave ids live for ever: a table holds at most a limit of live
// ids (mapped and not queued for reaping), and one more ends the id with the oldest unique id as an
// exit would, counted and logged at most once in a while.
#pragma once

#include <atomic>
#include <cstdint>

#include "IdTree.h"
#include "UidState.h"

class TreeTable;
class UidWatermark;

inline constexpr uint32_t UID_REAP_QUEUE_SLOTS = 32;
inline constexpr uint32_t UID_TABLE_LIVE_LIMIT = 1u << 20;

// A table's sizes, for diagnostics.
struct UidTableSizes {
    uint32_t Ids;  // ids mapped, live or queued
    uint32_t Uids; // unique ids resolvable
    uint32_t Live;
    uint64_t LimitDeletions; // ids ended because the table was full
};

class UidTable {
public:
    // idTag, uidTag: pool tags of the two trees' nodes; reap: throw ReapProcess for evicted ids;
    // trees: the table whose entries go with this table's evicted unique ids (or null); name: the
    // table's name in log lines.
    UidTable(uint32_t idTag, uint32_t uidTag, bool reap, UidWatermark *watermark, TreeTable *trees,
             const char *name);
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
    UidTableSizes Sizes();

private:
    // The unique ids one operation pushed out of the reap queue, reaped after the lock is released.
    struct Evicted {
        uint64_t Uids[4];
        uint32_t Count;
    };

    STATUS InternalNewUid(uint64_t id, uint64_t *uid);
    // Queues the unique id (current: the id still maps to it); one it pushes out is added to evicted.
    void Queue(uint64_t uid, bool current, Evicted *evicted);
    uint32_t LiveCount() const { return m_Ids.Count() - m_QueuedCurrent; }
    // Ends the ids with the oldest unique ids while more are live than the limit.
    void EnforceLiveLimit(Evicted *evicted);
    bool QueuedAsCurrent(uint64_t uid) const;
    void ReapEvicted(const Evicted &evicted, const char *failure);

    struct ReapSlot {
        uint64_t Uid;
        bool Valid;
        bool Current;
    };

    QvRwLock m_Lock;
    IdTree m_Ids;
    IdTree m_Uids;
    UidCounter m_Counter;
    ReapSlot m_ReapQueue[UID_REAP_QUEUE_SLOTS] = {};
    uint32_t m_NextSlot = 0;
    uint32_t m_QueuedCurrent = 0;
    bool m_Reap;
    TreeTable *m_Trees;
    const char *m_Name;
    std::atomic<uint64_t> m_LimitDeletions{0};
    std::atomic<int64_t> m_LastLimitLine{INT64_MIN}; // seconds of the last line about the limit
};
