// How components read the correlators' instances (interface 33000 of the CorrelatorManager): the
// state, one accumulator or one dimension of a captured data tuple of the instance whose key the
// caller gives, value by value, in the order of the index specification's key fields. A key is
// packed exactly as the correlators pack one built from an event's fields, so a value of the same
// bytes finds the same instance. 0xC0000225 (not logged) when no instance has that key.
#pragma once

#include <cstdint>

#include "ComponentModel.h"
#include "Pool.h"

struct DispatchContext;

// One key value. The first 8 bytes are the caller's (it keeps the value's field type there); a
// null Value is an empty dimension.
struct CorrelatorKey {
    uint64_t CallerWord;
    const void *Value;
    uint32_t Length;
};
static_assert(sizeof(CorrelatorKey) == 24);

// Pool tag of the data buffers GetCorrelatorDataDimension hands out; the caller frees them.
inline constexpr uint32_t CORRELATOR_DATA_POOL_TAG = PoolTag("Mf20");

class ICorrelatorQuery : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_ICorrelatorQuery;

    // Only the context's bus is used.
    virtual STATUS GetCorrelatorState(DispatchContext *context, uint64_t containerId, uint16_t index,
                                      uint16_t keyCount, const CorrelatorKey *keys, uint16_t *state) = 0;
    virtual STATUS GetCorrelatorAccumulator(DispatchContext *context, uint64_t containerId, uint16_t index,
                                            uint16_t keyCount, const CorrelatorKey *keys,
                                            uint32_t accumulatorIndex, uint64_t *value) = 0;
    // The dimension's bytes in a pool buffer (tag "Mf20") that the caller frees, its length and the
    // field type of the index specification's data field at that dimension.
    virtual STATUS GetCorrelatorDataDimension(DispatchContext *context, uint64_t containerId, uint16_t index,
                                              uint16_t keyCount, const CorrelatorKey *keys,
                                              uint32_t dataIndex, uint32_t dimensionIndex,
                                              uint16_t *fieldType, void **buffer, uint32_t *size) = 0;
    // *exists 1 when GetCorrelatorState succeeds, else 0; that call's status.
    virtual STATUS CorrelatorExists(DispatchContext *context, uint64_t containerId, uint16_t index,
                                    uint16_t keyCount, const CorrelatorKey *keys, uint8_t *exists) = 0;

protected:
    ~ICorrelatorQuery() = default;
};
