// Rollup events built from an instance on the stand-in bus with the real PopulateEvent and TagSet:
// each kind of rollup fills its field, fields the event type lacks and empty slots are skipped,
// and queued events are thrown in the order their actions ran.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Correlator.h"
#include "EventTestSupport.h"
#include "IEvent.h"
#include "ITagSet.h"
#include "KeyTuples.h"
#include "PopulateEvent.h"
#include "Rollup.h"
#include "TagSet.h"
#include "TestComponentManager.h"
#include "Transition.h"
#include "TupleBuilders.h"

namespace {
// Turns a hand-made instance into rollup events and reads the fields back from the bus.
// ProcessRollup, called directly or by way of Transition::Activate, puts an event on the context's
// queue; ThrowQueuedRollups then passes the queue to the bus, which keeps the events for FieldOf
// to inspect. The component factories, the heap and the bus have to be in place before the first
// rollup, so SetUp provides them for each test. The instance belongs to no table, and the fixture
// frees it itself.
class RollupTest : public EventRecordTest {
protected:
    void SetUp() override
    {
        EventRecordTest::SetUp();
        m_Manager = new TestComponentManager();
        m_Manager->Register(CLSID_PopulateEvent, PopulateEventFactory);
        m_Manager->Register(CLSID_TagSet, TagSetFactory);
        // Without this the thrown events would not be there to inspect. TearDown pairs it with
        // ReleaseThrown.
        m_Bus.KeepThrows();
        ASSERT_EQ(LocalHeapCreate(&m_Context.Heap, nullptr, 4096, 0), STATUS_SUCCESS);
        m_Context.Bus = &m_Bus;
        std::vector<uint64_t> key = MakeKey(0, {0xABCD1234});
        // One data slot and two accumulators, so the valid accumulator indexes are 0 and 1.
        ASSERT_EQ(CreateCorrelatorInstance(1, 2, TupleOf(key), &m_Instance), STATUS_SUCCESS);
        m_Instance->State = 3;
        // Negative, to show that the sign survives the way into the event's field.
        m_Instance->Accumulators[0] = -2;
        m_Instance->Accumulators[1] = 77;
    }
    void TearDown() override
    {
        FreeCorrelatorMemory(m_Instance);
        // The kept events are released while the component manager and the heap still exist.
        m_Bus.ReleaseThrown();
        LocalHeapDestroy(&m_Context.Heap);
        m_Manager->Release();
        EventRecordTest::TearDown();
    }

    // T has to have the size of the field, since sizeof(T) bytes are copied. A missing field fails
    // the test but returns a zero value, so the remaining checks still run.
    template <class T> T FieldOf(IEvent *event, uint32_t fieldId)
    {
        T value{};
        const void *field = event->GetFieldPointer(fieldId);
        EXPECT_NE(field, nullptr) << fieldId;
        if (field != nullptr) {
            std::memcpy(&value, field, sizeof(value));
        }
        return value;
    }

    TestComponentManager *m_Manager = nullptr;
    CorrelationContext m_Context;
    Correlator *m_Instance = nullptr;
};

TEST_F(RollupTest, EachKindFillsItsFieldAndWhatCannotBeSetIsSkipped)
{
    DimensionRollupSpecification dimensions[] = {
        {F_U32, 0, 0}, // the key's first dimension
        {F_U16, 1, 0}, // data slot 0, empty: nothing
    };
    // Accumulator 0 (-2) goes to F_TIME. Accumulator 1 (77) has no field to go to and is dropped
    // without failing the rollup.
    CorrelatorRollupSpecification accumulators[] = {{F_TIME, 0}, {F_U16, 1}}; // E_HOOK lacks F_U16
    uint64_t parameter = 0x1122334455667788;
    RollupValue values[1] = {{sizeof(parameter), {}}};
    values[0].Data.Set(reinterpret_cast<const uint8_t *>(&parameter));
    ParameterRollupSpecification parameters[] = {{F_UTID, 1, {}}};
    parameters[0].Values.Set(values);
    RollupSpecification rollup = {};
    rollup.EventId = E_HOOK;
    rollup.DimensionRollupCount = 2;
    rollup.DimensionRollups.Set(dimensions);
    rollup.CorrelatorRollupCount = 2;
    rollup.CorrelatorRollups.Set(accumulators);
    rollup.ParameterRollupCount = 1;
    rollup.ParameterRollups.Set(parameters);
    rollup.StateFieldId = F_UPID;

    // Success although two of the listed fields could not be filled: an empty slot and a missing
    // field are not errors.
    ASSERT_EQ(ProcessRollup(&m_Context, rollup, m_Instance), STATUS_SUCCESS);
    // A second rollup of another kind queues behind the first.
    RollupSpecification empty = {};
    empty.EventId = E_EMPTY;
    empty.StateFieldId = QV_NIL;
    ASSERT_EQ(ProcessRollup(&m_Context, empty, m_Instance), STATUS_SUCCESS);
    // Queued is not thrown: the bus sees nothing until ThrowQueuedRollups runs.
    EXPECT_TRUE(m_Bus.ThrownSoFar().empty());
    ThrowQueuedRollups(&m_Context);
    EXPECT_TRUE(IsListEmpty(&m_Context.RollupQueue));
    ASSERT_EQ(m_Bus.ThrownSoFar().size(), 2u);
    IEvent *event = m_Bus.ThrownSoFar()[0].Event;
    EXPECT_EQ(event->GetEventId(), uint32_t(E_HOOK));
    EXPECT_EQ(FieldOf<uint32_t>(event, F_U32), 0xABCD1234u);
    EXPECT_EQ(FieldOf<int64_t>(event, F_TIME), -2);
    // The state set in SetUp, widened to the 64 bits of the field.
    EXPECT_EQ(FieldOf<uint64_t>(event, F_UPID), 3u);
    EXPECT_EQ(FieldOf<uint64_t>(event, F_UTID), parameter);
    EXPECT_EQ(m_Bus.ThrownSoFar()[1].EventId, uint32_t(E_EMPTY));
}

TEST_F(RollupTest, FailuresQueueNothing)
{
    // The first index out of range, as the instance has accumulators 0 and 1. Unlike a field the
    // event lacks, this fails the whole rollup.
    CorrelatorRollupSpecification beyond[] = {{F_TIME, 2}};
    RollupSpecification rollup = {};
    rollup.EventId = E_HOOK;
    rollup.CorrelatorRollupCount = 1;
    rollup.CorrelatorRollups.Set(beyond);
    rollup.StateFieldId = QV_NIL;
    EXPECT_EQ(ProcessRollup(&m_Context, rollup, m_Instance), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("AccumulatorIndex 2 exceeds max 2"));
    // An event type the bus does not know.
    RollupSpecification unknown = {};
    unknown.EventId = E_UNLISTED;
    unknown.StateFieldId = QV_NIL;
    EXPECT_TRUE(QV_FAILED(ProcessRollup(&m_Context, unknown, m_Instance)));
    // Covers both failures above; neither may leave a partly built event behind.
    EXPECT_TRUE(IsListEmpty(&m_Context.RollupQueue));
}

TEST_F(RollupTest, ParameterValuesBecomeATagCollection)
{
    uint64_t first = 5;
    uint16_t second = 9;
    // One byte more than the 8 bytes of the longest value accepted here.
    uint8_t tooLong[9] = {};
    RollupValue values[3] = {{sizeof(first), {}}, {sizeof(second), {}}, {sizeof(tooLong), {}}};
    values[0].Data.Set(reinterpret_cast<const uint8_t *>(&first));
    values[1].Data.Set(reinterpret_cast<const uint8_t *>(&second));
    values[2].Data.Set(tooLong);
    ITagCollection *collection = nullptr;
    // The count of 2 leaves the long value out of this call.
    ASSERT_EQ(TranslateToCollection(nullptr, 2, values, &collection), STATUS_SUCCESS);
    uint32_t count = 0;
    EXPECT_EQ(collection->GetTagCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    // The value was given as two bytes and is found as a full TagValue, so shorter values are
    // widened when they are added.
    TagValue nine = 9;
    EXPECT_TRUE(collection->ContainsTag(&nine));
    // The caller owns the collection it was given and has to release it.
    collection->Release();
    collection = nullptr;
    // The first two values are good and the third fails the call. The collection begun for them
    // must not reach the caller, so the pointer stays null.
    EXPECT_EQ(TranslateToCollection(nullptr, 3, values, &collection), STATUS_QV_UNSUPPORTED_CONTENT);
    EXPECT_EQ(collection, nullptr);
    EXPECT_TRUE(Logged("Unexpected tag length :9"));
}
} // namespace

namespace {
// The actions that read the event being processed: load a field, capture data, raise a rollup.
TEST_F(RollupTest, ActionsReadTheEventBeingProcessed)
{
    // The order fixes the dimensions of the captured tuple: F_U8 is dimension 0 and F_U32 is
    // dimension 1.
    Le16 dataFields[] = {F_U8, F_U32};
    IndexSpecification index = {};
    index.DataFieldCount = 2;
    index.DataFieldIds.Set(dataFields);
    // Source 0 would be the key, so source 1 is data slot 0. Its dimension 1 is the captured
    // F_U32.
    DimensionRollupSpecification fromSlot[] = {{F_U32, 1, 1}};
    FieldRollupSpecification fromEvent[] = {{F_U8, F_U8}};
    CorrelatorRollupSpecification fromAccumulator[] = {{F_U16, 1}};
    RollupSpecification rollup = {};
    rollup.EventId = E_THREE;
    rollup.DimensionRollupCount = 1;
    rollup.DimensionRollups.Set(fromSlot);
    rollup.FieldRollupCount = 1;
    rollup.FieldRollups.Set(fromEvent);
    rollup.CorrelatorRollupCount = 1;
    rollup.CorrelatorRollups.Set(fromAccumulator);
    rollup.StateFieldId = QV_NIL;
    // The rollup comes last because it reads what the two actions before it have stored:
    // accumulator 1 and data slot 0.
    Action actions[] = {
        {ACTION_LOAD_FIELD, 0, UINT64_MAX, 1, F_U16},
        {ACTION_CAPTURE, 0, UINT64_MAX, 0, 0},
        {ACTION_ROLLUP, 0, UINT64_MAX, 0, 0},
    };
    ActionList list = {3, {}};
    list.Actions.Set(actions);
    // A matrix of one state and one column: from state 0 to state 4, running list 0.
    TransitionCell cells[] = {{4, 0}};
    ContainerSpecification specification = {};
    specification.IndexSpecificationCount = 1;
    specification.IndexSpecifications.Set(&index);
    specification.StateCount = 1;
    specification.ColumnCount = 1;
    specification.TransitionMatrix.Set(cells);
    specification.ActionListCount = 1;
    specification.ActionLists.Set(&list);
    specification.RollupCount = 1;
    specification.Rollups.Set(&rollup);
    m_Context.Specification = &specification;

    // The cases build on each other, since all three use the same instance. The first fills the
    // slot with 7, the second keeps 7 although the event brings 8, and the third replaces it with
    // 9.
    const struct {
        uint16_t Flags;
        uint32_t U32;
        uint32_t Captured; // what slot 0 holds afterwards
    } cases[] = {
        {0, 7, 7},
        {0, 8, 7}, // a filled slot is kept
        {CONTAINER_FLAG_REPLACE_DATA, 9, 9},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.U32);
        specification.Flags = item.Flags;
        uint32_t u32 = item.U32;
        // Has all 16 bits set, so a signed load would show up as -1 in the accumulator.
        uint16_t u16 = 0xFFFF;
        uint8_t u8 = 200;
        auto fields = EventFields(F_U32, &u32, F_U16, &u16, F_U8, &u8);
        m_Context.Event = PopulatedEvent(&m_Bus, E_THREE, fields.data());
        ASSERT_NE(m_Context.Event, nullptr);
        // The transition leaves state 4, which has no row in the matrix, so each round has to
        // start again from 0.
        m_Instance->State = 0;
        EXPECT_EQ(Transition::Activate(&m_Context, m_Instance), STATUS_SUCCESS);
        // The test owns the event. Clearing the pointer afterwards keeps the context from
        // referring to a released event in the next round.
        m_Context.Event->Release();
        m_Context.Event = nullptr;
        EXPECT_EQ(m_Instance->State, 4);
        // Read unsigned: 65535, not -1.
        EXPECT_EQ(m_Instance->Accumulators[1], 65535);
        ASSERT_NE(m_Instance->DataSlots[0], nullptr);
        uint32_t captured = 0;
        ASSERT_EQ(QvTupleGetDimensionData(m_Instance->DataSlots[0], 1, sizeof(captured), &captured),
                  STATUS_SUCCESS);
        EXPECT_EQ(captured, item.Captured);
        ThrowQueuedRollups(&m_Context);
        IEvent *thrown = m_Bus.ThrownSoFar().back().Event;
        // The rollup takes this field from the slot, not from the event: in the second round the
        // event holds 8 and the rollup carries 7.
        EXPECT_EQ(FieldOf<uint32_t>(thrown, F_U32), item.Captured);
        EXPECT_EQ(FieldOf<uint8_t>(thrown, F_U8), 200u);
        EXPECT_EQ(FieldOf<uint16_t>(thrown, F_U16), 0xFFFFu);
    }
    // One event per round. The bus keeps them all, which is why each round looks at the last one.
    EXPECT_EQ(m_Bus.ThrownSoFar().size(), 3u);
}
} // namespace
