// One correlator instance: a state machine keyed by a tuple, with its accumulators and captured
// data slots, in one pool block: the record, its key copy, then (from the next 16-byte boundary)
// the data slots and the accumulators, both zeroed at creation.
#pragma once

#include <cstdint>

#include "ListEntry.h"
#include "Pool.h"
#include "Tuple.h"

// Flags.
inline constexpr uint8_t CORRELATOR_NEW = 0x1;     // set at creation until enlisting is settled
inline constexpr uint8_t CORRELATOR_REMOVED = 0x2; // out of its table
inline constexpr uint8_t CORRELATOR_TIMERS = 0x4;  // a timer was started

inline constexpr uint32_t POOL_TAG_INSTANCE = PoolTag("CR01");

struct Correlator {
    // In its bucket while it is in its table; on a queue of instances to free once it has left.
    LIST_ENTRY Link;
    LIST_ENTRY WildCardReferences;
    // Pending expirations; the timer's lock protects this list.
    LIST_ENTRY Expirations;
    uint8_t Flags;
    uint16_t State; // 0: ended
    uint16_t AccumulatorCount;
    uint16_t DataCount;
    int64_t *Accumulators;
    QvTuple **DataSlots;

    // The key copy, whose TableIndex is the number of the instance table.
    QvTuple *Key() { return reinterpret_cast<QvTuple *>(this + 1); }
};
static_assert(sizeof(Correlator) % 8 == 0);

// Bytes from an instance's link to its key copy.
inline constexpr uint32_t CORRELATOR_KEY_OFFSET = sizeof(Correlator);

inline Correlator *CorrelatorFromLink(LIST_ENTRY *link)
{
    return reinterpret_cast<Correlator *>(link);
}

// A new instance with the key copied, flags = new, state 0 and the index's slot and accumulator
// counts; 0xC0000095 when the size overflows, 0xC000009A when the pool has no room.
STATUS CreateCorrelatorInstance(uint16_t dataCount, uint16_t accumulatorCount, const QvTuple *key,
                                Correlator **instance);
// Frees the instance's data tuples and the instance itself (references and timers go first).
void FreeCorrelatorMemory(Correlator *instance);
