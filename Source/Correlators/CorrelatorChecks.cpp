/*
 * Checks a correlator configuration block from the outside in: the header, then each container
 * with its matrix, actions, rollups, timers and indexes, and last the links between the indexes.
 * An array is shown to lie in the configuration before its elements are read, and a link is
 * range-checked before it is followed. The helpers share m_Sound, which turns false at the first
 * fault; the loops and the && and || chains then stop.
 */
#include "CorrelatorChecks.h"

#include <vector>

#include "CorrelatorConfig.h"
#include "Trace.h"

namespace {
inline constexpr uint32_t MOST_MATRIX_CELLS = 65536;

// Walks one block; the first fault is logged with the record and index it lies in.
class BlockChecker {
public:
    // Only a reference to the range is kept, so the range must outlive the checker.
    explicit BlockChecker(const ConfigBlobRange &blob) : m_Blob(blob) {}

    STATUS Check(const CorrelatorConfig &config)
    {
        const ContainerSpecification *specifications = config.Specifications.Get();
        if (!Holds(specifications, config.SpecificationCount, "CorrelatorConfig", 0, "Specifications")) {
            return Failed();
        }
        for (uint16_t i = 0; i < config.SpecificationCount && m_Sound; i++) {
            // Kept for the log line alone, so that a fault found deep in a nested record still
            // names its container.
            m_Container = i;
            CheckContainer(specifications[i]);
        }
        return Failed();
    }

private:
    STATUS Failed() const { return m_Sound ? STATUS_SUCCESS : STATUS_QV_INVALID_CONTENT; }

    void Refuse(const char *record, uint32_t item, const char *what, uint32_t value)
    {
        // Later calls do nothing, so the log names the first fault and not others that may follow
        // from it.
        if (m_Sound) {
            QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Corrupted config: container %u %s %u: %s %u out of range",
                     unsigned(m_Container), record, unsigned(item), what, unsigned(value));
            m_Sound = false;
        }
    }
    bool InRange(uint32_t value, uint32_t count, const char *record, uint32_t item, const char *what)
    {
        // A count of 0 refuses every value. The result is m_Sound rather than this comparison
        // alone, so a chain of checks also stops for a fault found earlier.
        if (value >= count) {
            Refuse(record, item, what, value);
        }
        return m_Sound;
    }
    // An index that may also be QV_NIL.
    bool NilOrInRange(uint16_t value, uint32_t count, const char *record, uint32_t item, const char *what)
    {
        // QV_NIL is accepted before the comparison, so it passes even when the count is 0.
        return value == QV_NIL || InRange(value, count, record, item, what);
    }
    template <class T>
    bool Holds(const T *array, uint32_t count, const char *record, uint32_t item, const char *what)
    {
        // Elements are turned into bytes here, with the count widened before the multiplication;
        // the log shows the element count.
        if (!m_Blob.Holds(array, size_t(count) * sizeof(T))) {
            Refuse(record, item, what, count);
        }
        return m_Sound;
    }

    void CheckContainer(const ContainerSpecification &container)
    {
        const IndexSpecification *indexes = container.IndexSpecifications.Get();
        // The matrix has one cell for each pair of state and column: 4 states and 3 columns need
        // 12 cells.
        uint32_t cells = uint32_t(container.StateCount) * container.ColumnCount;
        // The order matters: the cell count is limited before it is used to size the matrix.
        // InRange refuses values equal to its count, so MOST_MATRIX_CELLS + 1 lets 65,536 cells
        // through and refuses 65,537. Comparing 0 with StateCount refuses a container without
        // states, since instances are created in state 0.
        if (!Holds(indexes, container.IndexSpecificationCount, "ContainerSpecification", m_Container,
                   "IndexSpecifications") ||
            !InRange(cells, MOST_MATRIX_CELLS + 1, "ContainerSpecification", m_Container, "matrix cells") ||
            !InRange(0, container.StateCount, "ContainerSpecification", m_Container, "state") ||
            !Holds(container.TransitionMatrix.Get(), cells, "ContainerSpecification", m_Container,
                   "TransitionMatrix") ||
            !Holds(container.ActionLists.Get(), container.ActionListCount, "ContainerSpecification",
                   m_Container, "ActionLists") ||
            !Holds(container.Rollups.Get(), container.RollupCount, "ContainerSpecification", m_Container,
                   "Rollups") ||
            !Holds(container.Timers.Get(), container.TimerCount, "ContainerSpecification", m_Container,
                   "Timers")) {
            return;
        }
        for (uint32_t i = 0; i < cells && m_Sound; i++) {
            const TransitionCell &cell = container.TransitionMatrix.Get()[i];
            // The && is used as "and then": the action list is checked only when the next state is
            // in range.
            InRange(cell.NextState, container.StateCount, "TransitionCell", i, "NextState") &&
                NilOrInRange(cell.ActionListIndex, container.ActionListCount, "TransitionCell", i,
                             "ActionList");
        }
        for (uint16_t i = 0; i < container.ActionListCount && m_Sound; i++) {
            CheckActions(container, i);
        }
        for (uint16_t i = 0; i < container.RollupCount && m_Sound; i++) {
            CheckRollup(container.Rollups.Get()[i], i);
        }
        for (uint16_t i = 0; i < container.TimerCount && m_Sound; i++) {
            uint64_t handle = container.Timers.Get()[i].Handle;
            // The container in the handle must equal this one, not just be in range. After a
            // mismatch the two checks below cannot log a second line, and the loop ends.
            if (HandleContainerId(handle) != container.ContainerId) {
                Refuse("TimerSpecification", i, "container of handle", uint32_t(HandleContainerId(handle)));
            }
            InRange(HandleIndexSpecification(handle), container.IndexSpecificationCount, "TimerSpecification",
                    i, "index specification") &&
                InRange(HandleColumn(handle), container.ColumnCount, "TimerSpecification", i, "column");
        }
        for (uint16_t i = 0; i < container.IndexSpecificationCount && m_Sound; i++) {
            CheckIndex(container, i);
        }
        // The chain walk uses the links as indexes without checking them, so it may run only after
        // CheckIndex has passed every index.
        if (m_Sound) {
            CheckChains(container);
        }
    }

    void CheckActions(const ContainerSpecification &container, uint16_t listNumber)
    {
        const ActionList &list = container.ActionLists.Get()[listNumber];
        // The list itself was shown to lie in the configuration by CheckContainer, but its actions
        // are a separate array that needs its own check before the loop reads it.
        if (!Holds(list.Actions.Get(), list.ActionCount, "ActionList", listNumber, "Actions")) {
            return;
        }
        for (uint16_t i = 0; i < list.ActionCount && m_Sound; i++) {
            const Action &action = list.Actions.Get()[i];
            // The index is taken from the low 16 bits of the value, so 0x10002 is checked as 2.
            // What it indexes depends on the action code.
            auto value = uint16_t(uint64_t(action.Value));
            switch (action.Code) {
            case ACTION_SET_STATE:
                InRange(value, container.StateCount, "Action", i, "state");
                break;
            case ACTION_ROLLUP:
                InRange(value, container.RollupCount, "Action", i, "rollup");
                break;
            case ACTION_START_TIMER:
                InRange(value, container.TimerCount, "Action", i, "timer");
                break;
            default:
                // Slots, accumulators and fields depend on the instance or the event: checked as
                // the action runs.
                break;
            }
        }
    }

    void CheckRollup(const RollupSpecification &rollup, uint16_t number)
    {
        // Dimension, field and correlator rollups are checked only for lying in the configuration.
        // Parameter rollups point to further arrays, so those are followed down to the data of
        // each value.
        if (!Holds(rollup.DimensionRollups.Get(), rollup.DimensionRollupCount, "RollupSpecification", number,
                   "DimensionRollups") ||
            !Holds(rollup.FieldRollups.Get(), rollup.FieldRollupCount, "RollupSpecification", number,
                   "FieldRollups") ||
            !Holds(rollup.CorrelatorRollups.Get(), rollup.CorrelatorRollupCount, "RollupSpecification",
                   number, "CorrelatorRollups") ||
            !Holds(rollup.ParameterRollups.Get(), rollup.ParameterRollupCount, "RollupSpecification", number,
                   "ParameterRollups")) {
            return;
        }
        for (uint16_t i = 0; i < rollup.ParameterRollupCount && m_Sound; i++) {
            const ParameterRollupSpecification &parameter = rollup.ParameterRollups.Get()[i];
            if (Holds(parameter.Values.Get(), parameter.ValueCount, "ParameterRollup", i, "Values")) {
                for (uint16_t v = 0; v < parameter.ValueCount && m_Sound; v++) {
                    const RollupValue &value = parameter.Values.Get()[v];
                    Holds(value.Data.Get(), value.Length, "RollupValue", v, "Data");
                }
            }
        }
    }

    // The caller must already have shown that the array lies in the configuration. With a limit of
    // 3, dimensions 0 to 2 pass and 3 is refused; an empty array passes if nothing failed before.
    bool DimensionsBelow(const Le16 *dimensions, uint16_t count, uint16_t limit, const char *record,
                         uint16_t item)
    {
        for (uint16_t d = 0; d < count && m_Sound; d++) {
            InRange(dimensions[d], limit, record, item, "dimension");
        }
        return m_Sound;
    }

    void CheckIndex(const ContainerSpecification &container, uint16_t number)
    {
        const IndexSpecification &index = container.IndexSpecifications.Get()[number];
        const LookupSpecification &lookup = index.Lookup;
        // DimensionsBelow comes last because it reads the lookup's dimensions, which the third
        // check has to clear first. The link is also ranged here, before it is used to reach the
        // next index below.
        if (!Holds(index.IndexFieldIds.Get(), index.IndexFieldCount, "IndexSpecification", number,
                   "IndexFieldIds") ||
            !Holds(index.DataFieldIds.Get(), index.DataFieldCount, "IndexSpecification", number,
                   "DataFieldIds") ||
            !Holds(lookup.Dimensions.Get(), lookup.DimensionCount, "IndexSpecification", number, "Lookup") ||
            !Holds(index.WildCardLookups.Get(), index.WildCardLookupCount, "IndexSpecification", number,
                   "WildCardLookups") ||
            !NilOrInRange(index.InstanceLookupIndex, container.InstanceTableCount, "IndexSpecification",
                          number, "InstanceLookupIndex") ||
            !NilOrInRange(index.WildCardIndex, container.WildCardTableCount, "IndexSpecification", number,
                          "WildCardIndex") ||
            !NilOrInRange(index.DataIndex, index.DataCount, "IndexSpecification", number, "DataIndex") ||
            !NilOrInRange(lookup.NextIndexSpecification, container.IndexSpecificationCount,
                          "IndexSpecification", number, "NextIndexSpecification") ||
            !DimensionsBelow(lookup.Dimensions.Get(), lookup.DimensionCount, index.IndexFieldCount,
                             "IndexSpecification", number)) {
            return;
        }
        // A link of a chain keys an instance table: the derived key is looked up there.
        if (lookup.NextIndexSpecification != QV_NIL) {
            // The next index must have an instance table and lookup dimensions that fit the
            // derived key. If this lookup picks 2 of 4 fields, the derived key has 2 dimensions,
            // so the next lookup may name only 0 and 1.
            const IndexSpecification &next =
                container.IndexSpecifications.Get()[lookup.NextIndexSpecification];
            if (next.InstanceLookupIndex == QV_NIL) {
                Refuse("IndexSpecification", number, "chain link without instance table",
                       lookup.NextIndexSpecification);
                return;
            }
            // The derived key has this lookup's dimensions; the next lookup picks among them. The
            // next index may come later in the table, so its dimensions are not known to lie in the
            // block yet.
            Holds(next.Lookup.Dimensions.Get(), next.Lookup.DimensionCount, "IndexSpecification",
                  lookup.NextIndexSpecification, "Lookup") &&
                DimensionsBelow(next.Lookup.Dimensions.Get(), next.Lookup.DimensionCount,
                                lookup.DimensionCount, "IndexSpecification", lookup.NextIndexSpecification);
        }
        for (uint16_t i = 0; i < index.WildCardLookupCount && m_Sound; i++) {
            // Wildcard dimensions pick from the index's own fields, so their limit is
            // IndexFieldCount, as for the main lookup.
            const WildCardLookupSpecification &wildCard = index.WildCardLookups.Get()[i];
            InRange(wildCard.WildCardTableIndex, container.WildCardTableCount, "WildCardLookup", i,
                    "WildCardTableIndex") &&
                Holds(wildCard.Dimensions.Get(), wildCard.DimensionCount, "WildCardLookup", i,
                      "Dimensions") &&
                DimensionsBelow(wildCard.Dimensions.Get(), wildCard.DimensionCount, index.IndexFieldCount,
                                "WildCardLookup", i);
        }
    }

    // Each index has at most one next link, so the chains form a functional graph: one pass that
    // colours every walk finds any loop in linear time.
    void CheckChains(const ContainerSpecification &container)
    {
        enum : uint8_t { UNSEEN, ON_WALK, DONE };
        // One colour for each index: ON_WALK marks the walk in progress, DONE marks indexes whose
        // chain is known to end.
        std::vector<uint8_t> colour(container.IndexSpecificationCount, UNSEEN);
        const IndexSpecification *indexes = container.IndexSpecifications.Get();
        for (uint16_t start = 0; start < container.IndexSpecificationCount; start++) {
            uint16_t at = start;
            // The walk stops at the end of a chain or at the first index already coloured, so each
            // index is coloured ON_WALK only once.
            while (at != QV_NIL && colour[at] == UNSEEN) {
                colour[at] = ON_WALK;
                at = indexes[at].Lookup.NextIndexSpecification;
            }
            // Meeting the walk's own colour means a loop. With links 0 to 1, 1 to 2 and 2 to 1,
            // the walk from 0 comes back to 1 while it is ON_WALK. An index that links to itself
            // is caught the same way.
            if (at != QV_NIL && colour[at] == ON_WALK) {
                Refuse("IndexSpecification", at, "lookup chain loops back to", at);
                return;
            }
            // Walks the same links again to mark them DONE; otherwise a later chain joining this
            // one would look like a loop. If 0 and 1 both link to 2, the walk from 1 finds 2 DONE
            // and passes.
            for (at = start; at != QV_NIL && colour[at] == ON_WALK;
                 at = indexes[at].Lookup.NextIndexSpecification) {
                colour[at] = DONE;
            }
        }
    }

    const ConfigBlobRange &m_Blob;
    uint16_t m_Container = 0;
    // Never set back to true, so a checker serves for one block.
    bool m_Sound = true;
};
} // namespace

STATUS CheckCorrelatorBlock(const void *config, size_t size, const BlockCheckEnvironment &environment)
{
    // The size is checked before any field is read, and covers only the fixed record; the arrays
    // are checked against the range in the environment.
    if (config == nullptr || size < sizeof(CorrelatorConfig)) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Corrupted config:%!STATUS!", STATUS_QV_INVALID_CONTENT);
        return STATUS_QV_INVALID_CONTENT;
    }
    const auto *block = static_cast<const CorrelatorConfig *>(config);
    // The version is settled before any other field is used, so a block of another version is
    // reported as unsupported and not as corrupted.
    if (block->Version != CORRELATOR_CONFIG_VERSION) {
        QV_TRACE(TRACE_ERROR, FAC_CORRELATORS, "Incompatible config version:%!STATUS!",
                 STATUS_QV_UNSUPPORTED_CONTENT);
        return STATUS_QV_UNSUPPORTED_CONTENT;
    }
    return BlockChecker(environment.Blob).Check(*block);
}
