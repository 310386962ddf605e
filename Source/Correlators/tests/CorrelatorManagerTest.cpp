// The correlator manager as the bus drives it: events routed with handles, the timer's expiries on
// a substituted clock, the queries, configuration swaps and many threads at once, over the
// stand-in bus with the real event record, PopulateEvent and TagSet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ComponentFactory.h"
#include "Container.h"
#include "Correlator.h"
#include "CorrelatorChecks.h"
#include "CorrelatorManager.h"
#include "EventTestSupport.h"
#include "HostServices.h"
#include "ManagerSpecification.h"
#include "PopulateEvent.h"
#include "TagSet.h"
#include "TestComponentManager.h"

using namespace ManagerSample;

namespace {
// 100 ns units.
constexpr uint64_t SECOND = 10000000;

// The installed service is a plain function without a pointer to the test, so it finds the
// fixture's bus through this global. SetUp points it at the bus before installing the service.
StandInBus *g_CurrentBus = nullptr;

STATUS CurrentBus(ComponentContext *, uint32_t interfaceId, void **object)
{
    return g_CurrentBus->QueryInterface(interfaceId, object);
}

class CorrelatorManagerTest : public EventRecordTest {
protected:
    void SetUp() override
    {
        EventRecordTest::SetUp();
        // Watched before the manager exists, so that its first allocations are counted too.
        for (uint32_t tag : {POOL_TAG_INSTANCE, POOL_TAG_CONTAINER, POOL_TAG_EXPIRATION}) {
            ASSERT_TRUE(PoolTagCounts::Watch(tag));
        }
        m_Components = new TestComponentManager();
        m_Components->Register(CLSID_PopulateEvent, PopulateEventFactory);
        m_Components->Register(CLSID_TagSet, TagSetFactory);
        m_Bus.KeepThrows();
        g_CurrentBus = &m_Bus;
        InstallEventBusService(CurrentBus);
        // A lambda without captures converts to a plain function pointer; the test object comes
        // back through Context. The cast from void pointer is valid because Context is set from a
        // pointer of exactly this class.
        m_Hooks.Now = [](void *test) { return static_cast<CorrelatorManagerTest *>(test)->m_Now.load(); };
        m_Hooks.Context = this;
        m_Hooks.Taken = [](void *test, uint64_t) { static_cast<CorrelatorManagerTest *>(test)->HoldTaken(); };
        // The hooks go in before the manager is created, so its timer does not start out on the
        // real clock.
        CorrelatorManager::SetTimerHooks(&m_Hooks);
        IObject *object = nullptr;
        ASSERT_EQ(SingletonFactory<CorrelatorManager>(nullptr, &object), STATUS_SUCCESS);
        m_Manager = dynamic_cast<CorrelatorManager *>(object);
        ASSERT_NE(m_Manager, nullptr);
        Configure(&m_Specification);
    }
    void TearDown() override
    {
        // Comes first because a test that stopped at a failed assertion may have left the worker
        // waiting in HoldTaken, on a mutex and condition that belong to this object.
        ReleaseTaken();
        // A fatal assertion in SetUp ends SetUp but TearDown still runs, possibly without a
        // manager.
        if (m_Manager != nullptr) {
            m_Manager->Release();
        }
        CorrelatorManager::SetTimerHooks(nullptr);
        InstallEventBusService(nullptr);
        m_Bus.ReleaseThrown();
        m_Components->Release();
        // Counted after the manager's reference is given up, which makes every test of this
        // fixture a leak check as well.
        for (uint32_t tag : {POOL_TAG_INSTANCE, POOL_TAG_CONTAINER, POOL_TAG_EXPIRATION}) {
            EXPECT_EQ(PoolTagCounts::Outstanding(tag), 0) << std::hex << tag;
        }
        PoolTagCounts::Reset();
        EventRecordTest::TearDown();
    }

    // Checked as the agent checks a block (the specification is the whole configuration), then
    // committed; null makes none current.
    void Configure(const Specification *specification)
    {
        const CorrelatorConfig *config = nullptr;
        if (specification != nullptr) {
            BlockCheckEnvironment environment;
            environment.Blob = ConfigBlobRange(specification, sizeof(*specification));
            config = &specification->Config;
            // A failure returns from Configure here, so a block that does not pass the check is
            // not handed to the manager.
            ASSERT_EQ(CheckCorrelatorBlock(config, sizeof(*config), environment), STATUS_SUCCESS);
        }
        m_Manager->SetConfiguration(config, sizeof(CorrelatorConfig), nullptr);
    }

    // Sends one E_THREE event straight to the manager under the given handle, with the key in
    // F_U32 and the data in F_U16. The handle picks container, index and column, so no routing by
    // the bus is involved. The event reference is dropped as soon as ProcessEvent returns.
    void Deliver(uint64_t handle, uint32_t key, uint16_t data = 0)
    {
        uint8_t u8 = 0;
        auto fields = EventFields(F_U32, &key, F_U16, &data, F_U8, &u8);
        IEvent *event = PopulatedEvent(&m_Bus, E_THREE, fields.data());
        ASSERT_NE(event, nullptr);
        DispatchContext dispatch = {&m_Bus, nullptr};
        m_Manager->ProcessEvent(&dispatch, event, handle);
        event->Release();
    }

    // The key points at the caller's value and does not copy it, so the value must outlive the
    // query. KeyOf(7) would compile but leave a pointer to a temporary that is gone after the
    // statement; the tests use a named variable.
    CorrelatorKey KeyOf(const uint32_t &value) { return CorrelatorKey{0, &value, sizeof(value)}; }

    STATUS StateOf(uint32_t key, uint16_t *state, uint64_t containerId = CONTAINER_ID)
    {
        DispatchContext dispatch = {&m_Bus, nullptr};
        CorrelatorKey keys[1] = {KeyOf(key)};
        return m_Manager->GetCorrelatorState(&dispatch, containerId, INDEX_PROCESS, 1, keys, state);
    }
    bool Lives(uint32_t key)
    {
        DispatchContext dispatch = {&m_Bus, nullptr};
        CorrelatorKey keys[1] = {KeyOf(key)};
        // 2 is neither answer: if the query left the flag unwritten, the comparison below would
        // fail whatever the status. The query therefore has to write 0 on failure, too.
        uint8_t exists = 2;
        STATUS status = m_Manager->CorrelatorExists(&dispatch, CONTAINER_ID, INDEX_PROCESS, 1, keys, &exists);
        EXPECT_EQ(exists, QV_SUCCESS(status) ? 1 : 0);
        return exists == 1;
    }

    std::vector<uint32_t> ThrownIds()
    {
        std::vector<uint32_t> ids;
        for (const StandInBus::Thrown &thrown : m_Bus.ThrownSoFar()) {
            ids.push_back(thrown.EventId);
        }
        return ids;
    }
    // Waits (generously) until count events were thrown.
    std::vector<uint32_t> ThrownIdsAfter(size_t count)
    {
        // At most 30000 waits of a millisecond, so at least 30 seconds before giving up. On a
        // timeout the ids thrown so far are returned, and the caller's comparison shows what is
        // missing.
        for (int attempt = 0; attempt < 30000 && m_Bus.ThrownSoFar().size() < count; attempt++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ThrownIds();
    }
    void AdvanceClock(uint64_t by)
    {
        // The clock moves before the wake; the other way round the worker could look at the old
        // time and go back to sleep. The wake is needed because real time passing says nothing
        // about the substituted clock.
        m_Now += by;
        m_Manager->ExpiryTimer()->Wake();
    }

    // The worker's pass between taking an expiration and running it, held while the test asks.
    void HoldTaken()
    {
        std::unique_lock<std::mutex> hold(m_TakenMutex);
        // Counted and announced before waiting, so WaitTaken can see that the worker has arrived
        // while it is still held. With m_HoldTaken false the wait below returns at once.
        m_TakenCount++;
        m_TakenChanged.notify_all();
        m_TakenChanged.wait(hold, [this] { return !m_HoldTaken; });
    }
    bool WaitTaken(int count)
    {
        std::unique_lock<std::mutex> hold(m_TakenMutex);
        // The count runs from the start of the test and is not reset by ReleaseTaken. The result
        // is false if 30 seconds pass first.
        return m_TakenChanged.wait_for(hold, std::chrono::seconds(30), [&] { return m_TakenCount >= count; });
    }
    void ReleaseTaken()
    {
        std::lock_guard<std::mutex> hold(m_TakenMutex);
        // Changed under the mutex, so the worker cannot check the flag and then miss the
        // notification. The hold stays off for later expirations.
        m_HoldTaken = false;
        m_TakenChanged.notify_all();
    }

    Specification m_Specification;
    TestComponentManager *m_Components = nullptr;
    CorrelatorManager *m_Manager = nullptr;
    TimerHooks m_Hooks;
    // Atomic because the timer's worker reads it while the test advances it.
    std::atomic<uint64_t> m_Now{1000 * SECOND};
    std::mutex m_TakenMutex;
    std::condition_variable m_TakenChanged;
    bool m_HoldTaken = false;
    int m_TakenCount = 0;
};

TEST_F(CorrelatorManagerTest, InstanceLifecycleWithQueriesAndRollupsInActionOrder)
{
    // The first START creates the instance and captures 0x1234; the second finds it in state 1,
    // raises the accumulator to 2 and leaves the captured data alone.
    Deliver(Handle(INDEX_PROCESS, COLUMN_START), 7, 0x1234);
    Deliver(Handle(INDEX_PROCESS, COLUMN_START), 7, 0x5678);
    uint16_t state = 0;
    ASSERT_EQ(StateOf(7, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, 1);
    DispatchContext dispatch = {&m_Bus, nullptr};
    uint32_t key = 7;
    CorrelatorKey keys[1] = {KeyOf(key)};
    uint64_t count = 0;
    ASSERT_EQ(m_Manager->GetCorrelatorAccumulator(&dispatch, CONTAINER_ID, INDEX_PROCESS, 1, keys, 0, &count),
              STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    // The first capture stays: the container does not replace data.
    uint16_t fieldType = 0;
    void *buffer = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(m_Manager->GetCorrelatorDataDimension(&dispatch, CONTAINER_ID, INDEX_PROCESS, 1, keys, 0, 0,
                                                    &fieldType, &buffer, &size),
              STATUS_SUCCESS);
    ASSERT_EQ(size, 2u);
    EXPECT_EQ(ScalarOf<uint16_t>(buffer), 0x1234);
    EXPECT_EQ(fieldType, m_Bus.GetFieldData(F_U16)->FieldType);
    // The query hands the buffer over to the caller, who frees it under this tag.
    FreePool(buffer, CORRELATOR_DATA_POOL_TAG);

    // A nonzero Accumulator selects the accumulator query, and zero the data query with Slot and
    // Dimension. The sample has one of each, so index 1 is the first one refused.
    struct Refusal {
        uint32_t Accumulator, Slot, Dimension;
        const char *Line;
    } refusals[] = {
        {1, 0, 0, "AccumulatorIndex 1 exceeds max 1"},
        {0, 1, 0, "DataIndex 1 exceeds max 1"},
        {0, 0, 1, "At table index 0 Slot 1 exceeds max 1"},
    };
    for (const Refusal &refusal : refusals) {
        STATUS status = refusal.Accumulator != 0
                            ? m_Manager->GetCorrelatorAccumulator(&dispatch, CONTAINER_ID, INDEX_PROCESS, 1,
                                                                  keys, refusal.Accumulator, &count)
                            : m_Manager->GetCorrelatorDataDimension(&dispatch, CONTAINER_ID, INDEX_PROCESS, 1,
                                                                    keys, refusal.Slot, refusal.Dimension,
                                                                    &fieldType, &buffer, &size);
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << refusal.Line;
        EXPECT_TRUE(Logged(refusal.Line));
    }
    // The variable still held the address freed above, so null shows that the refused queries
    // cleared it.
    EXPECT_EQ(buffer, nullptr);

    Deliver(Handle(INDEX_PROCESS, COLUMN_WRITE), 7);
    ASSERT_EQ(ThrownIds(), (std::vector<uint32_t>{E_HOOK, E_EMPTY}));
    // Borrowed from the events the bus keeps, which TearDown releases. Its F_TIME value is the
    // same 2 the accumulator query returned.
    IEvent *detection = m_Bus.ThrownSoFar()[0].Event;
    EXPECT_EQ(ScalarOf<uint32_t>(detection->GetFieldPointer(F_U32)), 7u);
    EXPECT_EQ(ScalarOf<uint64_t>(detection->GetFieldPointer(F_TIME)), 2u);
    EXPECT_EQ(ScalarOf<uint64_t>(detection->GetFieldPointer(F_UPID)), 1u);
    EXPECT_EQ(ScalarOf<uint64_t>(detection->GetFieldPointer(F_UTID)), DETECTION_CONSTANT);

    // Drops the lines of the refusals above, so the empty log expected below covers just the END
    // and the queries after it.
    ClearTraceLog();
    Deliver(Handle(INDEX_PROCESS, COLUMN_END), 7);
    EXPECT_EQ(StateOf(7, &state), STATUS_NOT_FOUND);
    EXPECT_FALSE(Lives(7));
    EXPECT_EQ(TraceLog(), "") << "a key without instance is not a failure";
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_EXPIRATION), 0)
        << "the ended instance's timer went with it";
}

TEST_F(CorrelatorManagerTest, AnEmptyStateZeroCellMakesNoInstanceAndTheEventStillReachesWildcards)
{
    // Key 9 has no instance, so the cell of state 0 applies; it is empty for WRITE, and nothing is
    // created or thrown.
    Deliver(Handle(INDEX_PROCESS, COLUMN_WRITE), 9);
    EXPECT_FALSE(Lives(9));
    EXPECT_TRUE(ThrownIds().empty());

    Deliver(Handle(INDEX_PROCESS, COLUMN_START), 7);
    // Key 8 is the control: it must survive, which shows that the wildcard delivery goes by key.
    Deliver(Handle(INDEX_PROCESS, COLUMN_START), 8);
    // Table 1 has no instance of key 7 and END from state 0 makes none; the wildcard entry of 7
    // still delivers the event to the PROCESS instance.
    Deliver(Handle(INDEX_WILD, COLUMN_END), 7);
    EXPECT_FALSE(Lives(7));
    EXPECT_TRUE(Lives(8));
    // The one left belongs to key 8, so the event routed to the wildcard index left no instance of
    // its own behind.
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_INSTANCE), 1);
}

TEST_F(CorrelatorManagerTest, RoutesAndContainersThatDoNotExistAreDroppedWithALine)
{
    // The three handles go wrong in one part each: an unknown container, then an index and a
    // column one past the last.
    struct Case {
        uint64_t Handle;
        const char *Line;
    } cases[] = {
        {MakeCorrelatorHandle(0x42, INDEX_PROCESS, COLUMN_START),
         "RetrieveContainer: FindSpecification failed"},
        {Handle(INDEX_COUNT, COLUMN_START), "ProcessEvent2: handle"},
        {Handle(INDEX_PROCESS, COLUMN_COUNT), "ProcessEvent2: handle"},
    };
    for (const Case &item : cases) {
        ClearTraceLog();
        Deliver(item.Handle, 7);
        EXPECT_NE(TraceLog().find(item.Line), std::string::npos) << item.Line;
    }
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_INSTANCE), 0);

    // No configuration at all: nothing is current.
    Configure(nullptr);
    ClearTraceLog();
    Deliver(Handle(INDEX_PROCESS, COLUMN_START), 7);
    EXPECT_TRUE(Logged("RetrieveContainer failed:" + StatusText(STATUS_NOT_FOUND)));
    uint16_t state = 0;
    EXPECT_EQ(StateOf(7, &state), STATUS_NOT_FOUND);
}

TEST_F(CorrelatorManagerTest, TimerExpiryEndsTheInstanceAndACancelledTimerNeverFires)
{
    Deliver(Handle(INDEX_PROCESS, COLUMN_START), 7);
    Deliver(Handle(INDEX_PROCESS, COLUMN_START), 8);
    Deliver(Handle(INDEX_PROCESS, COLUMN_END), 8); // its timer is freed with it
    // Milliseconds become 100 ns units by way of whole seconds: 5000 would give 5 * 10000000 =
    // 50000000, while 2500 would be cut to 2 seconds. One unit is held back, so the timer is not
    // yet due; the next unit makes it due exactly.
    AdvanceClock(TIMER_MILLISECONDS / 1000 * SECOND - 1);
    EXPECT_TRUE(Lives(7));
    AdvanceClock(1);
    // Keys 7 and 8 started at the same clock reading, so a timer still pending for key 8 would be
    // due here as well.
    ASSERT_EQ(ThrownIdsAfter(1), (std::vector<uint32_t>{E_OPTIONAL}));
    EXPECT_EQ(ScalarOf<uint32_t>(m_Bus.ThrownSoFar()[0].Event->GetFieldPointer(F_U32)), 7u);
    EXPECT_FALSE(Lives(7));
    EXPECT_EQ(m_Manager->ExpiryTimer()->PendingCount(), 0u);
}

TEST_F(CorrelatorManagerTest, ATimerTakenBeforeItsInstanceEndedStillFires)
{
    // Set before the START that creates the first timer, so the worker is held at the first
    // expiration it takes.
    m_HoldTaken = true;
    Deliver(Handle(INDEX_PROCESS, COLUMN_START), 7);
    AdvanceClock(TIMER_MILLISECONDS / 1000 * SECOND);
    ASSERT_TRUE(WaitTaken(1));
    // The worker has already taken the expiration, so ending the instance now cannot cancel it.
    Deliver(Handle(INDEX_PROCESS, COLUMN_END), 7);
    EXPECT_FALSE(Lives(7));
    ReleaseTaken();
    // EXPIRE from state 0 has actions: the expiry makes an instance for its rollup, which ends.
    ASSERT_EQ(ThrownIdsAfter(1), (std::vector<uint32_t>{E_OPTIONAL}));
    EXPECT_FALSE(Lives(7));
}

TEST_F(CorrelatorManagerTest, ASwapKeepsContainersItStillDescribesAndFreesTheOthers)
{
    Deliver(Handle(INDEX_PROCESS, COLUMN_START), 7);
    // The same id and tables: the instance stays and sees the new specification's cells.
    Specification kept;
    // WRITE in state 1 now stays in state 1 and runs no actions. The sample's cell throws two
    // events there, so an empty list below proves that the surviving instance follows the new
    // cells.
    kept.Cell(1, COLUMN_WRITE) = {1, QV_NIL};
    Configure(&kept);
    EXPECT_TRUE(Lives(7));
    Deliver(Handle(INDEX_PROCESS, COLUMN_WRITE), 7);
    EXPECT_TRUE(ThrownIds().empty());

    // Other table counts: the container is replaced, its instances and timers freed.
    Specification regrown;
    regrown.Container.InstanceTableCount = 3;
    Configure(&regrown);
    // Checked right after the swap, without waiting: the old container's instances and timers must
    // be gone by the time Configure returns.
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_INSTANCE), 0);
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_EXPIRATION), 0);
    EXPECT_FALSE(Lives(7));

    // A configuration without the id: the container goes.
    Deliver(Handle(INDEX_PROCESS, COLUMN_START), 7);
    Specification other;
    other.Container.ContainerId = 0x42;
    // The timer's handle has to name the new id as well, or the block check in Configure would
    // refuse the specification.
    other.Timers[0].Handle = MakeCorrelatorHandle(0x42, INDEX_PROCESS, COLUMN_EXPIRE);
    Configure(&other);
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_INSTANCE), 0);
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_CONTAINER), 0);
    // The specifications above are locals that end with this test, before TearDown releases the
    // manager, so the fixture's own one is made current again.
    Configure(&m_Specification);
}

TEST_F(CorrelatorManagerTest, PrepareRefusesAShortBlockAndAnotherVersion)
{
    IConfigurable2 *configurable = m_Manager;
    EXPECT_EQ(configurable->PrepareSetConfiguration(&m_Specification.Config, 13, nullptr, &m_Bus),
              STATUS_QV_INVALID_CONTENT);
    EXPECT_TRUE(Logged("Corrupted config:" + StatusText(STATUS_QV_INVALID_CONTENT)));
    // A copy is changed because m_Specification is the current configuration and has to stay
    // intact.
    CorrelatorConfig older = m_Specification.Config;
    older.Version = 6;
    EXPECT_EQ(configurable->PrepareSetConfiguration(&older, sizeof(older), nullptr, &m_Bus),
              STATUS_QV_UNSUPPORTED_CONTENT);
    EXPECT_TRUE(Logged("Incompatible config version:" + StatusText(STATUS_QV_UNSUPPORTED_CONTENT)));
}

TEST_F(CorrelatorManagerTest, ManyThreadsStartingOneKeyMakeOneContainerAndOneInstance)
{
    // Taking the configuration away and putting it back leaves no container, so the threads below
    // compete to create it as well as the instance.
    Configure(nullptr);
    Configure(&m_Specification);
    constexpr int THREADS = 8;
    constexpr int STARTS = 50;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&] {
            // Holds the threads until all have been created, which makes their first events
            // collide.
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < STARTS; i++) {
                Deliver(Handle(INDEX_PROCESS, COLUMN_START), 7);
            }
        });
    }
    go = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    // A thread that loses the race to create must not leave its own container or instance
    // allocated.
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_CONTAINER), 1);
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_INSTANCE), 1);
    DispatchContext dispatch = {&m_Bus, nullptr};
    uint32_t key = 7;
    CorrelatorKey keys[1] = {KeyOf(key)};
    uint64_t count = 0;
    ASSERT_EQ(m_Manager->GetCorrelatorAccumulator(&dispatch, CONTAINER_ID, INDEX_PROCESS, 1, keys, 0, &count),
              STATUS_SUCCESS);
    // 8 * 50 = 400: the START that created the instance is counted like the other 399, and none is
    // lost to a concurrent update.
    EXPECT_EQ(count, uint64_t(THREADS * STARTS));
}

// Swaps that keep, replace and drop the container while events start and end its instances and
// queries read them: every query finds its instance or nothing, the swap waits for what began
// under the old block, and nothing is left when the last block goes.
TEST_F(CorrelatorManagerTest, SwapsUnderTrafficWithQueriesOpen)
{
    Specification kept;
    kept.Cell(1, COLUMN_WRITE) = {1, QV_NIL};
    Specification regrown;
    regrown.Container.InstanceTableCount = 3;
    Specification other;
    other.Container.ContainerId = 0x42;
    other.Timers[0].Handle = MakeCorrelatorHandle(0x42, INDEX_PROCESS, COLUMN_EXPIRE);
    // Going from the sample to kept preserves the container, regrown and the return from it
    // replace it because the table counts differ, null drops it, and other describes a different
    // id. The 60 rounds below go through this list ten times.
    const Specification *rounds[] = {&kept, &regrown, &m_Specification, nullptr, &other, &m_Specification};
    constexpr uint32_t KEYS = 16;

    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (uint16_t column : {COLUMN_START, COLUMN_END}) {
        // The column is captured by value since the loop variable changes while the thread runs;
        // what is captured by reference outlives the threads, which are joined below.
        threads.emplace_back([&, column] {
            for (uint32_t i = 0; !stop; i++) {
                Deliver(Handle(INDEX_PROCESS, column), i % KEYS);
            }
        });
    }
    for (int reader = 0; reader < 2; reader++) {
        threads.emplace_back([&] {
            DispatchContext dispatch = {&m_Bus, nullptr};
            for (uint32_t i = 0; !stop; i++) {
                uint32_t key = i % KEYS;
                CorrelatorKey keys[1] = {KeyOf(key)};
                uint16_t state = 0;
                uint64_t count = 0;
                // Both queries run before the loop body sees either status, and a swap may fall
                // between them, so one may succeed and the other find nothing.
                for (STATUS status :
                     {m_Manager->GetCorrelatorState(&dispatch, CONTAINER_ID, INDEX_PROCESS, 1, keys, &state),
                      m_Manager->GetCorrelatorAccumulator(&dispatch, CONTAINER_ID, INDEX_PROCESS, 1, keys, 0,
                                                          &count)}) {
                    if (status != STATUS_SUCCESS && status != STATUS_NOT_FOUND) {
                        unexpected++;
                    }
                }
            }
        });
    }
    for (int round = 0; round < 60; round++) {
        Configure(rounds[round % std::size(rounds)]);
        std::this_thread::yield();
    }
    // The traffic ends before the final checks, since a START arriving later could create
    // instances again.
    stop = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    Configure(&m_Specification);
    Deliver(Handle(INDEX_PROCESS, COLUMN_START), 7);
    EXPECT_TRUE(Lives(7));
    // With no traffic left, the counts must be zero as soon as this returns, although key 7 was
    // alive with a pending timer just before.
    Configure(nullptr);
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_INSTANCE), 0);
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_CONTAINER), 0);
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_EXPIRATION), 0);
    Configure(&m_Specification);
}
} // namespace
