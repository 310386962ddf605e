// How components read the correlators' state (interface 33000 of the correlator manager, class
// 0x402): whether an instance exists for a key, its state, an accumulator, or a dimension of its
// captured data. The key values name the instance as the events that reach it do. A key without
// an instance gives 0xC0000225.
#pragma once

#include <cstdint>

#include "ComponentModel.h"
#include "Pool.h"

struct DispatchContext;

// One key value: the caller's field type (not read by the manager), the bytes and their length. A
// null pointer gives an empty dimension.
struct CorrelatorKey {
    uint16_t FieldType;
    uint8_t Reserved[6];
    const void *Data;
    uint32_t Length;
};
static_assert(sizeof(CorrelatorKey) == 24);

// Pool tag of the data buffers GetCorrelatorDataDimension hands out; the caller frees them.
inline constexpr uint32_t CORRELATOR_DATA_POOL_TAG = PoolTag("Mf20");

class ICorrelatorQuery : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_ICorrelatorQuery;

    virtual STATUS GetCorrelatorState(DispatchContext *context, uint64_t containerId,
                                      uint16_t indexSpecification, uint16_t keyCount,
                                      const CorrelatorKey *keys, uint16_t *state) = 0;
    virtual STATUS GetCorrelatorAccumulator(DispatchContext *context, uint64_t containerId,
                                            uint16_t indexSpecification, uint16_t keyCount,
                                            const CorrelatorKey *keys, uint32_t accumulator,
                                            uint64_t *value) = 0;
    // The buffer comes from the pool under CORRELATOR_DATA_POOL_TAG and belongs to the caller.
    virtual STATUS GetCorrelatorDataDimension(DispatchContext *context, uint64_t containerId,
                                              uint16_t indexSpecification, uint16_t keyCount,
                                              const CorrelatorKey *keys, uint32_t dataIndex,
                                              uint32_t dimension, uint16_t *fieldType, void **buffer,
                                              uint32_t *size) = 0;
    // exists is 1 when the state query succeeds; that query's status is returned.
    virtual STATUS CorrelatorExists(DispatchContext *context, uint64_t containerId,
                                    uint16_t indexSpecification, uint16_t keyCount, const CorrelatorKey *keys,
                                    uint8_t *exists) = 0;

protected:
    ~ICorrelatorQuery() = default;
};
