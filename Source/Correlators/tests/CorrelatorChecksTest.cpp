// The check of a correlator block: the sample configuration passes, and each fault a configuration
// can carry, made in a copy of it, is refused with 0xE0000002 and a line naming where it lies.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CorrelatorChecks.h"
#include "ManagerSpecification.h"
#include "TraceLogTest.h"

using namespace ManagerSample;

namespace {
// Runs the block check against a Specification held in memory and judges it by its status and the
// trace lines it leaves. The faults are made in fresh copies of the sample, so the sample itself
// has to pass first; otherwise a refusal could come from something other than the fault under
// test.
class CorrelatorChecksTest : public TraceLogTest {
protected:
    // The block is just the Config member, but the blob range spans the whole Specification, so
    // the tables lying beside Config count as inside the configuration.
    STATUS Check(const Specification &specification)
    {
        BlockCheckEnvironment environment;
        environment.Blob = ConfigBlobRange(&specification, sizeof(specification));
        return CheckCorrelatorBlock(&specification.Config, sizeof(specification.Config), environment);
    }
};

TEST_F(CorrelatorChecksTest, TheSampleIsSound)
{
    Specification sample;
    EXPECT_EQ(Check(sample), STATUS_SUCCESS);
    EXPECT_EQ(TraceLog(), "");
}

TEST_F(CorrelatorChecksTest, EachFaultIsRefusedWithItsPlace)
{
    // Lies outside every Specification, so a reference set to it leaves the blob range. It is
    // static so that the lambdas below can name it without a capture, and so that it keeps its
    // address.
    static const Le16 outside[1] = {0};
    struct Case {
        const char *Line; // the start of the line after "Corrupted config: container 0 "
        std::function<void(Specification &)> Break;
    } cases[] = {
        {"TransitionCell 5: NextState 2", [](Specification &s) { s.Matrix[5].NextState = 2; }},
        {"TransitionCell 3: ActionList 3",
         [](Specification &s) { s.Matrix[3].ActionListIndex = LIST_COUNT; }},
        {"ContainerSpecification 0: matrix cells 65540",
         [](Specification &s) {
             // 16385 * 4 = 65540 cells, which would wrap to 4 in 16 bits; the expected line shows
             // the full product.
             s.Container.StateCount = 16385;
             s.Container.ColumnCount = 4;
         }},
        {"ContainerSpecification 0: state 0", [](Specification &s) { s.Container.StateCount = 0; }},
        {"ContainerSpecification 0: TransitionMatrix 8000",
         [](Specification &s) { s.Container.StateCount = 2000; }}, // the cells run past the configuration
        {"Action 1: state 2",
         [](Specification &s) {
             // STATE_COUNT is one past the last state: with two states, 0 and 1 are valid and 2 is
             // refused.
             s.WriteActions[1] = {ACTION_SET_STATE, 0, UINT64_MAX, 0, STATE_COUNT};
         }},
        {"Action 0: rollup 3", [](Specification &s) { s.WriteActions[0].Value = ROLLUP_COUNT; }},
        {"Action 1: timer 1", [](Specification &s) { s.StartActions[1].Value = 1; }},
        {"TimerSpecification 0: container of handle 66",
         [](Specification &s) {
             // 0x42 is the 66 in the expected line. The index and column stay valid, so the
             // container id alone is at fault.
             s.Timers[0].Handle = MakeCorrelatorHandle(0x42, INDEX_PROCESS, COLUMN_END);
         }},
        {"TimerSpecification 0: index specification 2",
         [](Specification &s) { s.Timers[0].Handle = Handle(INDEX_COUNT, COLUMN_END); }},
        {"TimerSpecification 0: column 4",
         [](Specification &s) { s.Timers[0].Handle = Handle(INDEX_PROCESS, COLUMN_COUNT); }},
        {"IndexSpecification 1: InstanceLookupIndex 2",
         [](Specification &s) { s.Indexes[INDEX_WILD].InstanceLookupIndex = 2; }},
        {"IndexSpecification 1: WildCardIndex 1",
         [](Specification &s) { s.Indexes[INDEX_WILD].WildCardIndex = 1; }},
        {"IndexSpecification 0: DataIndex 1",
         [](Specification &s) { s.Indexes[INDEX_PROCESS].DataIndex = 1; }},
        {"IndexSpecification 0: IndexFieldIds 1",
         [](Specification &s) { s.Indexes[INDEX_PROCESS].IndexFieldIds.Set(outside); }},
        {"IndexSpecification 0: NextIndexSpecification 2",
         [](Specification &s) { s.Indexes[INDEX_PROCESS].Lookup.NextIndexSpecification = INDEX_COUNT; }},
        {"IndexSpecification 0: dimension 1",
         [](Specification &s) {
             s.Indexes[INDEX_PROCESS].Lookup = {INDEX_WILD, 1, {}};
             s.Indexes[INDEX_PROCESS].Lookup.Dimensions.Set(s.KeyFields); // dimension F_U32 = 10
             // Written after Set and still seen by the check, which has to report dimension 1 and
             // not the 10 that was there before.
             s.KeyFields[0] = 1;
         }},
        {"IndexSpecification 0: chain link without instance table 1",
         [](Specification &s) {
             s.Indexes[INDEX_PROCESS].Lookup = {INDEX_WILD, 1, {}};
             s.Indexes[INDEX_PROCESS].Lookup.Dimensions.Set(s.FirstDimension);
             // The link and its dimension are sound; what breaks it is that the specification it
             // leads to has no instance table.
             s.Indexes[INDEX_WILD].InstanceLookupIndex = QV_NIL;
         }},
        {"IndexSpecification 0: lookup chain loops back to 0",
         [](Specification &s) {
             for (uint16_t i = 0; i < INDEX_COUNT; i++) {
                 // With two specifications, 0 leads to 1 and 1 leads to (1 + 1) % 2 = 0, which
                 // closes the loop.
                 s.Indexes[i].Lookup = {uint16_t((i + 1) % INDEX_COUNT), 1, {}};
                 s.Indexes[i].Lookup.Dimensions.Set(s.FirstDimension);
             }
         }},
        {"WildCardLookup 0: WildCardTableIndex 1",
         [](Specification &s) { s.Enlist[0].WildCardTableIndex = 1; }},
        {"WildCardLookup 0: dimension 1", [](Specification &s) { s.FirstDimension[0] = 1; }},
        {"RollupValue 0: Data 8",
         [](Specification &s) { s.ConstantValue[0].Data.Set(reinterpret_cast<const uint8_t *>(outside)); }},
    };
    for (const Case &item : cases) {
        // A new copy for each case keeps one fault from hiding another.
        Specification broken;
        item.Break(broken);
        ClearTraceLog();
        EXPECT_EQ(Check(broken), STATUS_QV_INVALID_CONTENT) << item.Line;
        std::string log = TraceLog();
        // The text after the number is part of the match, so "dimension 1" is not satisfied by a
        // line about dimension 10.
        EXPECT_NE(log.find(std::string("Corrupted config: container 0 ") + item.Line + " out of range"),
                  std::string::npos)
            << item.Line << "\n"
            << log;
    }
}

TEST_F(CorrelatorChecksTest, ShortBlocksAndOtherVersionsAreRefused)
{
    Specification sample;
    BlockCheckEnvironment environment;
    environment.Blob = ConfigBlobRange(&sample, sizeof(sample));
    // The blob range still covers the whole sample, so the refusal rests on the block size passed
    // in, one byte below the minimum.
    EXPECT_EQ(CheckCorrelatorBlock(&sample.Config, sizeof(CorrelatorConfig) - 1, environment),
              STATUS_QV_INVALID_CONTENT);
    // The size is now sufficient, which leaves the version to decide, and it has a status of its
    // own.
    sample.Config.Version = 6;
    EXPECT_EQ(CheckCorrelatorBlock(&sample.Config, sizeof(CorrelatorConfig), environment),
              STATUS_QV_UNSUPPORTED_CONTENT);
}
} // namespace
