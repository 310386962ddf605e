// TreeTable: unique ids that ids take over rather than get per id. The "Tree" table holds process
// tree ids, which a process inherits from its parent (keyed by the process's UPID, so an entry goes
// when that UPID is reaped); the "Patt" table holds unique ids that arrive in events and are
// accepted for an id.
#pragma once

#include <cstdint>

#include "IdTree.h"

class UidWatermark;

class TreeTable {
public:
    explicit TreeTable(UidWatermark *watermark);
    ~TreeTable();
    TreeTable(const TreeTable &) = delete;
    TreeTable &operator=(const TreeTable &) = delete;

    void StartCounter(uint64_t counter);
    // The id's unique id; STATUS_NOT_FOUND and 0 when it has none.
    STATUS Lookup(uint64_t id, uint64_t *uid);
    // The id's unique id, allocated when it has none.
    STATUS LookupOrCreate(uint64_t id, uint64_t *uid);
    // The id's unique id, else its parent's, which the id then keeps too; STATUS_NOT_FOUND and 0
    // when neither has one.
    STATUS Propagate(uint64_t parentId, uint64_t id, uint64_t *uid);
    // *uid in: the unique id an event gives the id; out: the one in force. An id that has another
    // keeps it unless overwrite is set. On failure *uid is 0.
    STATUS Accept(uint64_t id, bool overwrite, uint64_t *uid);
    // The id's unique id goes (nothing happens for an id without one).
    void Remove(uint64_t id);
    uint32_t Count();

private:
    STATUS InternalSetUid(uint64_t id, uint64_t uid);

    QvRwLock m_Lock;
    IdTree m_Ids;
    UidCounter m_Counter;
};
