// The correlators' configuration block as the configuration blob carries it: packed little-endian
// records whose pointer slots the blob loader has already turned into addresses. The manager keeps
// pointers into the block while it is current. The route value of an event routed to the manager
// (and the handle a timer fires with) names a container, an index specification and a column of
// the container's transition matrix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CorrelatorStatus.h"
#include "UnalignedFields.h"

// The "none" value of every 16-bit index of the configuration.
inline constexpr uint16_t QV_NIL = 0xFFFF;
inline constexpr uint32_t CORRELATOR_CONFIG_VERSION = 7;

// CorrelatorHandle: bits 0-11 event column, 12-19 index specification, 20-63 container id.
inline constexpr uint32_t HANDLE_INDEX_SHIFT = 12;
inline constexpr uint32_t HANDLE_CONTAINER_SHIFT = 20;

constexpr uint16_t HandleColumn(uint64_t handle)
{
    return uint16_t(handle & 0xFFF);
}
constexpr uint16_t HandleIndexSpecification(uint64_t handle)
{
    return uint16_t(handle >> HANDLE_INDEX_SHIFT & 0xFF);
}
constexpr uint64_t HandleContainerId(uint64_t handle)
{
    return handle >> HANDLE_CONTAINER_SHIFT;
}
constexpr uint64_t MakeCorrelatorHandle(uint64_t containerId, uint16_t indexSpecification, uint16_t column)
{
    return containerId << HANDLE_CONTAINER_SHIFT | uint64_t(indexSpecification & 0xFF) << HANDLE_INDEX_SHIFT |
           (column & 0xFFF);
}

#pragma pack(push, 1)

struct LookupSpecification {
    Le16 NextIndexSpecification; // QV_NIL ends the chain
    Le16 DimensionCount;
    ConfigPointer<Le16> Dimensions; // dimensions of the current tuple, in the derived tuple's order
};

struct WildCardLookupSpecification {
    Le16 WildCardTableIndex;
    Le16 DimensionCount;
    ConfigPointer<Le16> Dimensions; // dimensions of the instance's key tuple
};

struct IndexSpecification {
    Le16 IndexFieldCount;
    ConfigPointer<Le16> IndexFieldIds;
    LookupSpecification Lookup;
    Le16 InstanceLookupIndex; // QV_NIL: instances are reached through wildcards only
    Le16 WildCardIndex;       // QV_NIL: none
    Le16 WildCardLookupCount;
    ConfigPointer<WildCardLookupSpecification> WildCardLookups;
    Le16 AccumulatorCount;
    Le16 DataCount;
    Le16 DataIndex; // QV_NIL: nothing captured on every event
    Le16 DataFieldCount;
    ConfigPointer<Le16> DataFieldIds;
    uint8_t Reserved[8];
};

struct TransitionCell {
    Le16 NextState;
    Le16 ActionListIndex; // QV_NIL: no actions
};

enum ActionCode : uint16_t {
    ACTION_ADD = 0,
    ACTION_SET_STATE = 1,
    ACTION_ROLLUP = 2,
    ACTION_CAPTURE = 3,
    ACTION_START_TIMER = 4,
    ACTION_CANCEL_TIMER = 5,
    ACTION_SET = 6,
    ACTION_LOAD_FIELD = 7,
    ACTION_SUBTRACT = 8,
};

struct Action {
    Le16 Code;
    Le64 Minimum; // the guard, compared unsigned with accumulator[AccumulatorIndex]
    Le64 Maximum;
    Le16 AccumulatorIndex;
    Le64 Value; // signed; codes 1-5 and 7 read its low 16 bits
};

struct ActionList {
    Le16 ActionCount;
    ConfigPointer<Action> Actions;
};

struct DimensionRollupSpecification {
    Le16 FieldId;
    Le16 Source; // 0: the instance's key tuple; n: data slot n - 1
    Le16 Dimension;
};

struct FieldRollupSpecification {
    Le16 TargetFieldId;
    Le16 SourceFieldId; // a field of the triggering event
};

struct CorrelatorRollupSpecification {
    Le16 FieldId;
    Le16 AccumulatorIndex;
};

struct RollupValue {
    Le16 Length;
    ConfigPointer<uint8_t> Data;
};

struct ParameterRollupSpecification {
    Le16 FieldId;
    Le16 ValueCount;
    ConfigPointer<RollupValue> Values;
};

struct RollupSpecification {
    Le32 EventId;
    Le16 DimensionRollupCount;
    ConfigPointer<DimensionRollupSpecification> DimensionRollups;
    Le16 FieldRollupCount;
    ConfigPointer<FieldRollupSpecification> FieldRollups;
    Le16 ParameterRollupCount;
    ConfigPointer<ParameterRollupSpecification> ParameterRollups;
    Le16 CorrelatorRollupCount;
    ConfigPointer<CorrelatorRollupSpecification> CorrelatorRollups;
    Le16 StateFieldId; // QV_NIL: none
};

struct TimerSpecification {
    Le64 Handle; // container, index specification and column delivered on expiry
    Le32 Milliseconds;
    Le16 TimerId; // the name by which code 5 cancels it
};

// Flags bit 2: a capture replaces a data slot that is already filled.
inline constexpr uint16_t CONTAINER_FLAG_REPLACE_DATA = 0x4;

struct ContainerSpecification {
    Le64 ContainerId;
    Le16 Flags;
    Le16 WildCardTableCount;
    Le16 InstanceTableCount;
    Le16 IndexSpecificationCount;
    ConfigPointer<IndexSpecification> IndexSpecifications;
    Le16 StateCount;
    Le16 ColumnCount;
    ConfigPointer<TransitionCell> TransitionMatrix; // StateCount x ColumnCount, row by row
    Le16 ActionListCount;
    ConfigPointer<ActionList> ActionLists;
    Le16 RollupCount;
    ConfigPointer<RollupSpecification> Rollups;
    Le16 TimerCount;
    ConfigPointer<TimerSpecification> Timers;
};

struct CorrelatorConfig {
    Le32 Version;
    Le16 SpecificationCount;
    ConfigPointer<ContainerSpecification> Specifications;
};

#pragma pack(pop)

static_assert(sizeof(LookupSpecification) == 12 && sizeof(WildCardLookupSpecification) == 12);
static_assert(sizeof(IndexSpecification) == 60 && offsetof(IndexSpecification, InstanceLookupIndex) == 22 &&
              offsetof(IndexSpecification, DataFieldIds) == 44);
static_assert(sizeof(TransitionCell) == 4 && sizeof(ActionList) == 10 && sizeof(Action) == 28 &&
              offsetof(Action, AccumulatorIndex) == 18);
static_assert(sizeof(DimensionRollupSpecification) == 6 && sizeof(FieldRollupSpecification) == 4 &&
              sizeof(CorrelatorRollupSpecification) == 4 && sizeof(RollupValue) == 10 &&
              sizeof(ParameterRollupSpecification) == 12);
static_assert(sizeof(RollupSpecification) == 46 && offsetof(RollupSpecification, StateFieldId) == 44);
static_assert(sizeof(TimerSpecification) == 14);
static_assert(sizeof(ContainerSpecification) == 66 && offsetof(ContainerSpecification, Timers) == 58);
static_assert(sizeof(CorrelatorConfig) == 14);

// The cell of a state and a column: element ColumnCount x state + column, in 16-bit arithmetic.
inline const TransitionCell &CellOf(const ContainerSpecification &specification, uint16_t state,
                                    uint16_t column)
{
    auto index = uint16_t(uint16_t(specification.ColumnCount) * state + column);
    return specification.TransitionMatrix.Get()[index];
}

// Whether an event of that column may create an instance whose state would be the candidate: not
// when the candidate is 0 and the cell of state 0 stays at 0 without actions.
inline bool MayCreateInstance(const ContainerSpecification &specification, uint16_t candidateState,
                              uint16_t column)
{
    if (candidateState != 0) {
        return true;
    }
    const TransitionCell &cell = CellOf(specification, 0, column);
    return cell.NextState != 0 || cell.ActionListIndex != QV_NIL;
}
