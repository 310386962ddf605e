// What one event, timer expiry or query carries through the correlators, on the caller's stack:
// its working memory (a local heap over one lookaside block), the container and its current
// specification, the lock states of the instance and wildcard tables, the event and the bus, and
// the queues filled while locks are held and emptied after they are released (rollup events to
// throw, ended instances to free).
#pragma once

#include <cstdint>

#include "CorrelatorConfig.h"
#include "HashMatch.h"
#include "ListEntry.h"
#include "LocalHeap.h"

class IEvent;
class IEventBus;
class Timer;
class TupleTable;
struct Container;
struct CorrelatorLimits;
struct LockArray;
struct QvTuple;

// Bucket order of the tuple tables: a search stops at the first entry greater than the key and
// remembers where the key would go.
class TupleInsertPoint final : public OrderedHashMatch {
public:
    explicit TupleInsertPoint(uint32_t keyOffset = 0) : m_KeyOffset(keyOffset) {}

protected:
    HashMatchResult Order(LIST_ENTRY *entry, const void *key) override;

private:
    uint32_t m_KeyOffset;
};

// The locks one operation holds on a set of tuple tables, and what its last lookup remembered.
struct TableLockState {
    LockArray *Array = nullptr;
    TupleTable *Tables = nullptr; // the set the array's table numbers index
    bool Locked = false;
    uint16_t TableIndex = 0;
    uint32_t Hash = 0;
    TupleInsertPoint InsertPoint;
};

struct CorrelationContext {
    LocalHeap Heap{};
    Container *CurrentContainer = nullptr;
    TableLockState InstanceLocks;
    TableLockState WildCardLocks;
    IEvent *Event = nullptr; // null for a timer expiry
    IEventBus *Bus = nullptr;
    const ContainerSpecification *Specification = nullptr;
    Timer *ExpiryTimer = nullptr;
    CorrelatorLimits *Limits = nullptr;
    uint16_t IndexNumber = 0;
    uint16_t Column = 0;
    // A cap refused an instance or a timer: that refusal is reported at a limited rate, so the
    // per-event failure lines are left out.
    bool AtCap = false;
    // Rollup events in the order their actions ran, thrown once every lock is released.
    LIST_ENTRY RollupQueue;
    // Ended instances, freed once no bucket lock is held.
    LIST_ENTRY FreeQueue;

    CorrelationContext()
    {
        InitializeListHead(&RollupQueue);
        InitializeListHead(&FreeQueue);
    }
    CorrelationContext(const CorrelationContext &) = delete;
    CorrelationContext &operator=(const CorrelationContext &) = delete;

    // The index specification the event was routed with.
    const IndexSpecification &Index() const { return Specification->IndexSpecifications.Get()[IndexNumber]; }
};
