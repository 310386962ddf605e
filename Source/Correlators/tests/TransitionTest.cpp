// Transitions of one instance by one column without an event (as on a timer expiry): the next
// state is set before the actions run, the unsigned guard skips an action and the list goes on, a
// failing action stops the list, and the accumulator codes wrap.
#include <gtest/gtest.h>

#include <vector>

#include "Correlator.h"
#include "CorrelatorLimits.h"
#include "KeyTuples.h"
#include "Timer.h"
#include "TraceLogTest.h"
#include "Transition.h"

namespace {
// Differs from the starting state 1 and from the states the actions set (3, 4 and 7), so the state
// left after a run shows which step wrote it last.
constexpr uint16_t NEXT_STATE = 5;
constexpr uint16_t STATE_COUNT = 8;

// The defaults give the guard 0 to UINT64_MAX, which admits every accumulator value. The arguments
// are in a different order from the fields they fill. A negative value travels as its unsigned bit
// pattern: -5 is stored as 2^64 - 5 and reads back as -5 once it is signed again.
Action MakeAction(uint16_t code, int64_t value, uint16_t accumulator = 0, uint64_t minimum = 0,
                  uint64_t maximum = UINT64_MAX)
{
    return Action{code, minimum, maximum, accumulator, uint64_t(value)};
}

class TransitionTest : public TraceLogTest {
protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        for (uint16_t state = 0; state < STATE_COUNT; state++) {
            // Every state leads to the same next state and to list 0, the single list that Run
            // refills, so the starting state has no influence on the outcome.
            m_Matrix[state] = {NEXT_STATE, 0};
        }
        // The 9 is the TimerId. It differs from the entry's index 0 on purpose of the cancel test,
        // which must tell the two numbers apart.
        m_Timers[0] = {0x123, 60000, 9};
        m_Specification.StateCount = STATE_COUNT;
        m_Specification.ColumnCount = 1;
        m_Specification.TransitionMatrix.Set(m_Matrix);
        m_Specification.ActionListCount = 1;
        // The specification is given the address of m_List once; Run later changes that same
        // object and does not call this Set again.
        m_Specification.ActionLists.Set(&m_List);
        m_Specification.TimerCount = 1;
        m_Specification.Timers.Set(m_Timers);
        m_Context.Specification = &m_Specification;
        ASSERT_EQ(Timer::Create(TimerHooks{}, PENDING_TIMER_CAP, &m_Limits, &m_Timer), STATUS_SUCCESS);
        // An expiry does nothing here: these tests look at the pending count, not at what fires.
        ASSERT_EQ(m_Timer->Initialize([](void *, uint64_t, const QvTuple *) {}, nullptr), STATUS_SUCCESS);
        m_Context.ExpiryTimer = m_Timer;
        m_Key = MakeKey(0, {1});
        // One data slot and two accumulators, so accumulator index 2 is the first one the instance
        // lacks.
        ASSERT_EQ(CreateCorrelatorInstance(1, 2, TupleOf(m_Key), &m_Instance), STATUS_SUCCESS);
    }
    // The order matters: pending timers are linked into the instance's Expirations list, so they
    // go before its memory does, and the timer is stopped last because DeleteAll still needs it.
    void TearDown() override
    {
        m_Timer->DeleteAll(m_Instance);
        FreeCorrelatorMemory(m_Instance);
        m_Timer->Stop();
        TraceLogTest::TearDown();
    }

    // Runs one list from a known state and known accumulators. Flags and pending timers are not
    // reset, so they carry over from one call to the next within a test.
    STATUS Run(std::vector<Action> actions, uint16_t state, int64_t first, int64_t second)
    {
        // The member keeps the actions alive while Activate reads them through a pointer. Size and
        // address are taken after the move, since each call brings a new buffer.
        m_Actions = std::move(actions);
        m_List.ActionCount = uint16_t(m_Actions.size());
        m_List.Actions.Set(m_Actions.data());
        m_Instance->State = state;
        m_Instance->Accumulators[0] = first;
        m_Instance->Accumulators[1] = second;
        return Transition::Activate(&m_Context, m_Instance);
    }

    TransitionCell m_Matrix[STATE_COUNT];
    ActionList m_List = {};
    std::vector<Action> m_Actions;
    TimerSpecification m_Timers[1];
    ContainerSpecification m_Specification = {};
    CorrelatorLimits m_Limits;
    Timer *m_Timer = nullptr;
    CorrelationContext m_Context;
    std::vector<uint64_t> m_Key;
    Correlator *m_Instance = nullptr;
};

// Failing cases still expect NEXT_STATE, which shows the state is written first and not rolled
// back. Wrapping is 64-bit: -1 plus 2 gives 1, and INT64_MIN minus 1 gives INT64_MAX. Setting
// state 0x10007 leaves 7, the low 16 bits. The guard of 1 to 0 on the missing accumulator admits
// no value at all, so getting the index error proves the guard was passed over.
TEST_F(TransitionTest, ActionsRunInOrderAfterTheNextStateIsSet)
{
    const struct {
        const char *Name;
        std::vector<Action> Actions;
        int64_t First, Second;
        STATUS Status;
        uint16_t State;
        int64_t FirstAfter, SecondAfter;
        const char *Line;
    } cases[] = {
        {"no actions: the cell's next state", {}, 0, 0, STATUS_SUCCESS, NEXT_STATE, 0, 0, nullptr},
        {"code 1 overrides the next state",
         {MakeAction(ACTION_SET_STATE, 0x10007)},
         0,
         0,
         STATUS_SUCCESS,
         7,
         0,
         0,
         nullptr},
        {"code 0 wraps", {MakeAction(ACTION_ADD, 2)}, -1, 0, STATUS_SUCCESS, NEXT_STATE, 1, 0, nullptr},
        {"code 8 wraps",
         {MakeAction(ACTION_SUBTRACT, 1, 1)},
         0,
         INT64_MIN,
         STATUS_SUCCESS,
         NEXT_STATE,
         0,
         INT64_MAX,
         nullptr},
        {"code 6 sets", {MakeAction(ACTION_SET, -5, 1)}, 0, 0, STATUS_SUCCESS, NEXT_STATE, 0, -5, nullptr},
        {"a skipped action does not stop the list",
         {MakeAction(ACTION_SET, 9, 0, 1), MakeAction(ACTION_ADD, 3, 1)},
         0,
         0,
         STATUS_SUCCESS,
         NEXT_STATE,
         0,
         3,
         nullptr},
        {"-1 passes a guard up to the largest unsigned value, not one up to the largest signed one",
         {MakeAction(ACTION_SET_STATE, 3, 0, 1), MakeAction(ACTION_SET_STATE, 4, 0, 0, INT64_MAX)},
         -1,
         0,
         STATUS_SUCCESS,
         3,
         -1,
         0,
         nullptr},
        {"an unknown code stops the list",
         {MakeAction(9, 0), MakeAction(ACTION_SET, 1)},
         0,
         0,
         STATUS_UNSUCCESSFUL,
         NEXT_STATE,
         0,
         0,
         "Unknown action code:9"},
        {"an accumulator the instance lacks passes the guard and fails code 0",
         {MakeAction(ACTION_ADD, 1, 2, 1, 0)},
         0,
         0,
         STATUS_INVALID_PARAMETER,
         NEXT_STATE,
         0,
         0,
         "AccumulatorIndex 2 exceeds max 2"},
        {"codes 3 and 7 without an event do nothing",
         {MakeAction(ACTION_CAPTURE, 0), MakeAction(ACTION_LOAD_FIELD, 4, 1)},
         0,
         6,
         STATUS_SUCCESS,
         NEXT_STATE,
         0,
         6,
         nullptr},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.Name);
        // Without this, a line logged by an earlier case could satisfy the check below.
        ClearTraceLog();
        EXPECT_EQ(Run(item.Actions, 1, item.First, item.Second), item.Status);
        EXPECT_EQ(m_Instance->State, item.State);
        EXPECT_EQ(m_Instance->Accumulators[0], item.FirstAfter);
        EXPECT_EQ(m_Instance->Accumulators[1], item.SecondAfter);
        // A null Line means the log is not checked, not that it must be empty.
        if (item.Line != nullptr) {
            EXPECT_TRUE(Logged(item.Line));
        }
    }
    // The cases share one instance, so this also covers the capture action that ran without an
    // event.
    EXPECT_EQ(m_Instance->DataSlots[0], nullptr);
}

// Calls ProcessAction directly because Activate reports success when an action is skipped. Both
// bounds are inclusive: 5 passes 5 to 5, and 6 is above it. As unsigned, -1 is 2^64 - 1, so it
// passes a minimum of 1 but exceeds INT64_MAX.
TEST_F(TransitionTest, GuardComparesUnsigned)
{
    const struct {
        int64_t Accumulator;
        uint64_t Minimum, Maximum;
        STATUS Status;
    } cases[] = {
        {0, 1, UINT64_MAX, STATUS_CORRELATOR_BELOW_MINIMUM}, {-1, 1, UINT64_MAX, STATUS_SUCCESS},
        {-1, 0, INT64_MAX, STATUS_CORRELATOR_ABOVE_MAXIMUM}, {5, 5, 5, STATUS_SUCCESS},
        {6, 5, 5, STATUS_CORRELATOR_ABOVE_MAXIMUM},
    };
    for (const auto &item : cases) {
        m_Instance->Accumulators[0] = item.Accumulator;
        m_Instance->Accumulators[1] = 0;
        // Adding 1 makes an action that ran visible: 5 becomes 6, while a skipped one leaves the
        // accumulator as it was.
        Action action = MakeAction(ACTION_ADD, 1, 0, item.Minimum, item.Maximum);
        EXPECT_EQ(Transition::ProcessAction(&m_Context, action, m_Instance), item.Status) << item.Accumulator;
        // A skipped action changes nothing.
        EXPECT_EQ(m_Instance->Accumulators[0], item.Accumulator + (item.Status == STATUS_SUCCESS ? 1 : 0));
    }
}

TEST_F(TransitionTest, TimerActionsStartAndCancelByTimerId)
{
    // Starting the same timer twice gives two pending entries; the second start does not replace
    // the first.
    EXPECT_EQ(Run({MakeAction(ACTION_START_TIMER, 0), MakeAction(ACTION_START_TIMER, 0)}, 1, 0, 0),
              STATUS_SUCCESS);
    EXPECT_NE(m_Instance->Flags & CORRELATOR_TIMERS, 0);
    EXPECT_EQ(m_Timer->PendingCount(), 2u);
    // Code 5 names the timer by its TimerId, not by its specification number.
    EXPECT_EQ(Run({MakeAction(ACTION_CANCEL_TIMER, 0)}, 1, 0, 0), STATUS_SUCCESS);
    // No pending timer has id 0, so the cancel succeeds and removes nothing.
    EXPECT_EQ(m_Timer->PendingCount(), 2u);
    EXPECT_EQ(Run({MakeAction(ACTION_CANCEL_TIMER, 9)}, 1, 0, 0), STATUS_SUCCESS);
    // One cancel removes one of the two timers with id 9; TearDown deletes the other.
    EXPECT_EQ(m_Timer->PendingCount(), 1u);
}
} // namespace
