// The correlator configuration of the manager's tests, laid out as a configuration blob holds it.
// Container 0x41 keys instances by an event's F_U32 and counts starts:
//   START (any state -> 1): accumulator 0 += 1, a 2 s timer whose expiry is the EXPIRE column;
//   WRITE (1 -> 1): a detection (E_HOOK: the key, accumulator 0, the state, a constant), then
//                   E_EMPTY; from state 0 nothing, so a write never makes an instance;
//   END (-> 0); EXPIRE (-> 0): E_OPTIONAL with the key.
// Index PROCESS captures F_U16 into slot 0 and enlists its instances under their key in wildcard
// table 0; index WILD keys table 1 and reaches PROCESS's instances through that wildcard table.
#pragma once

#include <cstdint>

#include "CorrelatorConfig.h"
#include "EventRecordSource.h"

namespace ManagerSample {
// Builds a complete correlator configuration in memory, with each array it needs held as a member
// of one object. The constructor fills the small parts first and then links them upwards into
// Container and Config. The parts refer to each other by number: a matrix cell names an action
// list, an action names a rollup or timer, and a timer names an index and column through a handle.
// The enums supply these numbers, so their order has to match the arrays they index.
inline constexpr uint64_t CONTAINER_ID = 0x41;
// All eight bytes differ, so a value cut short or copied in the wrong byte order would be noticed.
inline constexpr uint64_t DETECTION_CONSTANT = 0x1122334455667788;
inline constexpr uint32_t TIMER_MILLISECONDS = 2000;

enum : uint16_t { INDEX_PROCESS = 0, INDEX_WILD = 1, INDEX_COUNT = 2 };
enum : uint16_t { COLUMN_START = 0, COLUMN_WRITE = 1, COLUMN_END = 2, COLUMN_EXPIRE = 3, COLUMN_COUNT = 4 };
enum : uint16_t { LIST_START = 0, LIST_WRITE = 1, LIST_EXPIRE = 2, LIST_COUNT = 3 };
enum : uint16_t { ROLLUP_DETECTION = 0, ROLLUP_SECOND = 1, ROLLUP_EXPIRED = 2, ROLLUP_COUNT = 3 };
inline constexpr uint16_t STATE_COUNT = 2;

inline uint64_t Handle(uint16_t index, uint16_t column)
{
    return MakeCorrelatorHandle(CONTAINER_ID, index, column);
}

// Config is the entry point and refers to the other members, so the object has to outlive whatever
// reads the configuration.
struct Specification {
    Le16 KeyFields[1] = {F_U32};
    Le16 DataFields[1] = {F_U16};
    Le16 FirstDimension[1] = {0};
    WildCardLookupSpecification Enlist[1];
    IndexSpecification Indexes[INDEX_COUNT] = {};
    TransitionCell Matrix[STATE_COUNT * COLUMN_COUNT];
    Action StartActions[2];
    Action WriteActions[2];
    Action ExpireActions[1];
    ActionList Lists[LIST_COUNT];
    // Fills F_U32 from source 0, the instance's key, at dimension 0. The detection and the expiry
    // rollup share it.
    DimensionRollupSpecification KeyDimension[1] = {{F_U32, 0, 0}};
    CorrelatorRollupSpecification Count[1] = {{F_TIME, 0}};
    // Kept as a member because ConstantValue refers to its bytes and does not hold them.
    uint64_t Constant = DETECTION_CONSTANT;
    RollupValue ConstantValue[1];
    ParameterRollupSpecification Parameter[1];
    RollupSpecification Rollups[ROLLUP_COUNT] = {};
    TimerSpecification Timers[1];
    ContainerSpecification Container = {};
    CorrelatorConfig Config = {};

    Specification()
    {
        // Wildcard table 0 with one dimension. Since the instance key has just that dimension, the
        // wildcard key has the same value as the full key.
        Enlist[0] = {0, 1, {}};
        Enlist[0].Dimensions.Set(FirstDimension);
        // Both indexes take their key from the same event field, so one event value leads to
        // PROCESS directly and through WILD. The lines after the loop override these defaults and
        // have to follow it.
        for (IndexSpecification &index : Indexes) {
            index.IndexFieldCount = 1;
            index.IndexFieldIds.Set(KeyFields);
            index.Lookup.NextIndexSpecification = QV_NIL;
            index.WildCardIndex = QV_NIL;
            index.AccumulatorCount = 1;
            index.DataIndex = QV_NIL;
        }
        IndexSpecification &process = Indexes[INDEX_PROCESS];
        process.InstanceLookupIndex = 0;
        process.WildCardLookupCount = 1;
        process.WildCardLookups.Set(Enlist);
        // One data slot per instance, and events of this index fill slot 0 with the fields listed
        // next.
        process.DataCount = 1;
        process.DataIndex = 0;
        process.DataFieldCount = 1;
        process.DataFieldIds.Set(DataFields);
        // A table of its own keeps WILD's key lookups apart from the instances of PROCESS in table
        // 0.
        Indexes[INDEX_WILD].InstanceLookupIndex = 1;
        Indexes[INDEX_WILD].WildCardIndex = 0;

        StartActions[0] = {ACTION_ADD, 0, UINT64_MAX, 0, 1};
        StartActions[1] = {ACTION_START_TIMER, 0, UINT64_MAX, 0, 0};
        // The order matters: rollups are thrown in the order their actions ran, so E_HOOK comes
        // before E_EMPTY.
        WriteActions[0] = {ACTION_ROLLUP, 0, UINT64_MAX, 0, ROLLUP_DETECTION};
        WriteActions[1] = {ACTION_ROLLUP, 0, UINT64_MAX, 0, ROLLUP_SECOND};
        ExpireActions[0] = {ACTION_ROLLUP, 0, UINT64_MAX, 0, ROLLUP_EXPIRED};
        Lists[LIST_START] = {2, {}};
        Lists[LIST_START].Actions.Set(StartActions);
        Lists[LIST_WRITE] = {2, {}};
        Lists[LIST_WRITE].Actions.Set(WriteActions);
        Lists[LIST_EXPIRE] = {1, {}};
        Lists[LIST_EXPIRE].Actions.Set(ExpireActions);

        ConstantValue[0] = {sizeof(Constant), {}};
        ConstantValue[0].Data.Set(reinterpret_cast<const uint8_t *>(&Constant));
        Parameter[0] = {F_UTID, 1, {}};
        Parameter[0].Values.Set(ConstantValue);
        // The initialiser leaves zeros, and zero is not the mark for no field. Without this loop
        // the rollups would name field 0 as the one to receive the state.
        for (RollupSpecification &rollup : Rollups) {
            rollup.StateFieldId = QV_NIL;
        }
        RollupSpecification &detection = Rollups[ROLLUP_DETECTION];
        detection.EventId = E_HOOK;
        detection.DimensionRollupCount = 1;
        detection.DimensionRollups.Set(KeyDimension);
        detection.CorrelatorRollupCount = 1;
        detection.CorrelatorRollups.Set(Count);
        detection.ParameterRollupCount = 1;
        detection.ParameterRollups.Set(Parameter);
        // Has to come after the loop above, which would otherwise reset it to QV_NIL.
        detection.StateFieldId = F_UPID;
        Rollups[ROLLUP_SECOND].EventId = E_EMPTY;
        Rollups[ROLLUP_EXPIRED].EventId = E_OPTIONAL;
        Rollups[ROLLUP_EXPIRED].DimensionRollupCount = 1;
        Rollups[ROLLUP_EXPIRED].DimensionRollups.Set(KeyDimension);
        // The expiry comes back to the index that started the timer, so the same key finds the
        // instance again in table 0.
        Timers[0] = {Handle(INDEX_PROCESS, COLUMN_EXPIRE), TIMER_MILLISECONDS, 1};

        for (uint16_t state = 0; state < STATE_COUNT; state++) {
            Cell(state, COLUMN_START) = {1, LIST_START};
            Cell(state, COLUMN_WRITE) =
                state == 1 ? TransitionCell{1, LIST_WRITE} : TransitionCell{0, QV_NIL};
            Cell(state, COLUMN_END) = {0, QV_NIL};
            // Ends the instance from either state, and runs its list on the way so that E_OPTIONAL
            // still carries the key.
            Cell(state, COLUMN_EXPIRE) = {0, LIST_EXPIRE};
        }

        Container.ContainerId = CONTAINER_ID;
        Container.WildCardTableCount = 1;
        Container.InstanceTableCount = 2;
        Container.IndexSpecificationCount = INDEX_COUNT;
        Container.IndexSpecifications.Set(Indexes);
        Container.StateCount = STATE_COUNT;
        Container.ColumnCount = COLUMN_COUNT;
        Container.TransitionMatrix.Set(Matrix);
        Container.ActionListCount = LIST_COUNT;
        Container.ActionLists.Set(Lists);
        Container.RollupCount = ROLLUP_COUNT;
        Container.Rollups.Set(Rollups);
        Container.TimerCount = 1;
        Container.Timers.Set(Timers);
        Config.Version = CORRELATOR_CONFIG_VERSION;
        Config.SpecificationCount = 1;
        Config.Specifications.Set(&Container);
    }
    // A copy's references would still lead to the arrays of the object it was copied from, so
    // copying is ruled out.
    Specification(const Specification &) = delete;
    Specification &operator=(const Specification &) = delete;

    // Cells lie row by row, one row per state: Cell(1, COLUMN_WRITE) is Matrix[1 * 4 + 1], the
    // sixth cell. The state has to be below 2 and the column below 4.
    TransitionCell &Cell(uint16_t state, uint16_t column) { return Matrix[state * COLUMN_COUNT + column]; }
};
} // namespace ManagerSample
