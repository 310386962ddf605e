// Building tuples: key and data tuples from the fields of the event being processed, the empty
// key, and tuples derived from another tuple's dimensions (the keys of lookup chains and
// wildcard entries). Per-call tuples live on the call's local heap; data tuples that an instance
// keeps live in the pool.
#pragma once

#include <cstdint>

#include "CorrelationContext.h"
#include "Tuple.h"
#include "UnalignedFields.h"

// The dimension of an optional field the event does not carry. No real field value may equal it;
// one that does reads as absent (rollups skip it).
inline constexpr uint64_t CORRELATOR_ABSENT_VALUE = 0xA5E17C0F3D9B2468ull;

inline constexpr uint32_t POOL_TAG_EVENT_TUPLE = PoolTag("CR02");

// A tuple of the event's fields in order, on the heap (onHeap) or in the pool. A required field the
// event lacks: 0xE0100031.
STATUS CreateAndInitializeTupleByEvent(CorrelationContext *context, bool onHeap, uint16_t tableIndex,
                                       uint16_t fieldCount, const Le16 *fieldIds, QvTuple **tuple);
// The 8-byte tuple without dimensions.
STATUS CreateAndInitializeEmptyTuple(CorrelationContext *context, bool onHeap, uint16_t tableIndex,
                                     QvTuple **tuple);
// The listed dimensions of the source, in the listed order, on the heap; 0xC000000D for a dimension
// the source does not have.
STATUS PopulateTupleByDimensions(CorrelationContext *context, const QvTuple *source, uint16_t tableIndex,
                                 uint16_t dimensionCount, const Le16 *dimensions, QvTuple **tuple);

// Frees a tuple of the call's heap.
void FreeHeapTuple(CorrelationContext *context, QvTuple *tuple);
// Frees a tuple built in the pool (the data tuples of instances).
void FreePoolTuple(QvTuple *tuple);
