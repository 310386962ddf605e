// The instance and wildcard tables of one container, driven as the manager drives them for an
// event: lock the key and its lookup chain, find or create the instance, advance it, unlock, then
// settle the new instance's wildcard enlisting and free what ended. Keys are two u32 dimensions
// (a, b); wildcard table 0 is keyed by a, table 1 by b.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Container.h"
#include "CorrelatorLimits.h"
#include "InstanceTable.h"
#include "KeyTuples.h"
#include "LockArray.h"
#include "Timer.h"
#include "TraceLogTest.h"
#include "Transition.h"
#include "WildCard.h"
#include "WildCardTable.h"

namespace {
// Exercises one container's instance and wildcard tables together: entries, references and pool
// memory have to appear and vanish in step, also when allocations fail, a cap is reached or
// several threads deliver at once. Deliver sends an event of a full key and may create the
// instance, while DeliverByA reaches existing instances through wildcard table 0. Both work on the
// container, timer and limits that SetUp makes from a TablesSpecification, and TearDown expects
// the pool counts back at zero. The helpers that read the tables directly take no lock of their
// own, so the tests call them only after their delivering threads have been joined.
constexpr uint64_t CONTAINER_ID = 0x41;

// Index specifications.
enum : uint16_t {
    INDEX_DIRECT = 0,  // full key, table 0, enlisted under a and b
    INDEX_BY_A = 1,    // an a-only key delivered through wildcard table 0
    INDEX_CHAIN = 2,   // table 0, looked up also as (b, a) in table 1 and as (a, b) again
    INDEX_SWAPPED = 3, // table 1
    // Keeps the defaults, instance table 0 and no next index, so the chain stops here. Two swaps
    // lead back to the start: (6, 5) in table 0 gives (5, 6) in table 1 and then (6, 5) in table 0
    // again.
    INDEX_CHAIN_END = 4,
    INDEX_CYCLE = 5, // its chain never ends
    INDEX_COUNT = 6,
};
// Columns.
enum : uint16_t {
    COLUMN_START = 0, // state 0 or 1 -> 1, accumulator 0 += 1
    COLUMN_END = 1,   // -> 0
    COLUMN_PING = 2,  // state 1 stays, a 0 ms timer starts
    COLUMN_COUNT = 3,
};
constexpr uint16_t STATE_COUNT = 2;

uint32_t DimensionValue(const QvTuple *tuple, uint32_t dimension)
{
    // Starts at 0 so that a failed read, which is reported without stopping the caller, does not
    // hand back an uninitialised value.
    uint32_t value = 0;
    EXPECT_EQ(QvTupleGetDimensionData(tuple, dimension, sizeof(value), &value), STATUS_SUCCESS);
    return value;
}

// The configuration above, laid out as the blob would hold it.
struct TablesSpecification {
    // These arrays hold dimension numbers, not values: {0} picks a, {1} picks b, and {1, 0} reads
    // b before a. They are members because Set receives no length and so can only refer to them;
    // the object has to stay in place while Container is in use.
    Le16 DimA[1] = {0};
    Le16 DimB[1] = {1};
    Le16 Swap[2] = {1, 0};
    WildCardLookupSpecification Lookups[2];
    IndexSpecification Indexes[INDEX_COUNT] = {};
    TransitionCell Matrix[STATE_COUNT * COLUMN_COUNT];
    Action StartActions[1];
    Action PingActions[1];
    ActionList Lists[2];
    TimerSpecification Timers[1];
    ContainerSpecification Container = {};

    TablesSpecification()
    {
        Lookups[0] = {0, 1, {}};
        Lookups[0].Dimensions.Set(DimA);
        Lookups[1] = {1, 1, {}};
        Lookups[1].Dimensions.Set(DimB);
        // Defaults for all indexes. QV_NIL has to be written out, because a zero left by the
        // initialiser would mean index 0 or table 0 rather than none. The overrides below must
        // come after this loop.
        for (IndexSpecification &index : Indexes) {
            index.Lookup.NextIndexSpecification = QV_NIL;
            index.InstanceLookupIndex = 0;
            index.WildCardIndex = QV_NIL;
            index.AccumulatorCount = 1;
            index.DataIndex = QV_NIL;
        }
        // Only this index lists wildcard lookups. The others keep a count of 0, so an instance
        // made through INDEX_SWAPPED is enlisted nowhere.
        Indexes[INDEX_DIRECT].WildCardLookupCount = 2;
        Indexes[INDEX_DIRECT].WildCardLookups.Set(Lookups);
        // Without an instance table of its own, an event of this index can only act on instances
        // enlisted in wildcard table 0.
        Indexes[INDEX_BY_A].InstanceLookupIndex = QV_NIL;
        Indexes[INDEX_BY_A].WildCardIndex = 0;
        Chain(INDEX_CHAIN, INDEX_SWAPPED);
        Chain(INDEX_SWAPPED, INDEX_CHAIN_END);
        Indexes[INDEX_SWAPPED].InstanceLookupIndex = 1;
        // An index that names itself as the next one. Whoever walks the chain has to give up with
        // an error instead of looping.
        Chain(INDEX_CYCLE, INDEX_CYCLE);

        StartActions[0] = {ACTION_ADD, 0, UINT64_MAX, 0, 1};
        PingActions[0] = {ACTION_START_TIMER, 0, UINT64_MAX, 0, 0};
        Lists[0] = {1, {}};
        Lists[0].Actions.Set(StartActions);
        Lists[1] = {1, {}};
        Lists[1].Actions.Set(PingActions);
        // The handle names the END column, but the fixture's callback only records the key and
        // delivers nothing. Instances therefore stay alive after this timer fires.
        Timers[0] = {MakeCorrelatorHandle(CONTAINER_ID, INDEX_DIRECT, COLUMN_END), 0, 1};
        // The matrix is stored row by row, one row per state. State 1 with COLUMN_PING is cell 1 *
        // 3 + 2 = 5. Each cell holds the next state and then the action list to run, or QV_NIL for
        // none.
        for (uint16_t state = 0; state < STATE_COUNT; state++) {
            Matrix[state * COLUMN_COUNT + COLUMN_START] = {1, 0};
            Matrix[state * COLUMN_COUNT + COLUMN_END] = {0, QV_NIL};
            // Only state 1 runs list 1, which starts the timer. From state 0 the state stays 0 and
            // nothing runs.
            Matrix[state * COLUMN_COUNT + COLUMN_PING] = {state, uint16_t(state == 1 ? 1 : QV_NIL)};
        }

        Container.ContainerId = CONTAINER_ID;
        // Table number 1 is used on both sides, by Lookups[1] and by INDEX_SWAPPED, so both counts
        // have to be 2.
        Container.WildCardTableCount = 2;
        Container.InstanceTableCount = 2;
        Container.IndexSpecificationCount = INDEX_COUNT;
        Container.IndexSpecifications.Set(Indexes);
        Container.StateCount = STATE_COUNT;
        Container.ColumnCount = COLUMN_COUNT;
        Container.TransitionMatrix.Set(Matrix);
        Container.ActionListCount = 2;
        Container.ActionLists.Set(Lists);
        Container.TimerCount = 1;
        Container.Timers.Set(Timers);
    }

    // Makes the key of the next index from dimensions 1 and 0 of the current one. The table it is
    // looked up in is not set here; it is the InstanceLookupIndex of the index that follows.
    void Chain(uint16_t from, uint16_t to)
    {
        Indexes[from].Lookup.NextIndexSpecification = to;
        Indexes[from].Lookup.DimensionCount = 2;
        Indexes[from].Lookup.Dimensions.Set(Swap);
    }
};

// One event's working state.
struct Call {
    CorrelationContext Context;
    // A constructor cannot return a status, so it is kept here. Deliver checks it before using the
    // heap, and the destructor destroys the heap only if it was created.
    STATUS HeapStatus;

    Call(Container *container, const ContainerSpecification *specification, Timer *timer,
         CorrelatorLimits *limits, uint16_t index, uint16_t column)
    {
        HeapStatus = LocalHeapCreate(&Context.Heap, nullptr, 4096, 0);
        Context.CurrentContainer = container;
        Context.Specification = specification;
        Context.ExpiryTimer = timer;
        Context.Limits = limits;
        Context.IndexNumber = index;
        Context.Column = column;
    }
    ~Call()
    {
        if (QV_SUCCESS(HeapStatus)) {
            LocalHeapDestroy(&Context.Heap);
        }
    }
};

class CorrelatorTablesTest : public TraceLogTest {
protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        // Counting has to be on before the container exists, or TearDown's comparison with zero
        // would miss allocations made earlier.
        for (uint32_t tag : {POOL_TAG_INSTANCE, POOL_TAG_WILDCARD, POOL_TAG_WILDCARD_REFERENCE}) {
            ASSERT_TRUE(PoolTagCounts::Watch(tag));
        }
        TimerHooks hooks;
        // The clock stands still. A 0 ms timer is due at the very time it is started, so it fires
        // without the clock having to move.
        hooks.Now = [](void *) { return uint64_t(1000000000); };
        ASSERT_EQ(Timer::Create(hooks, PENDING_TIMER_CAP, &m_Limits, &m_Timer), STATUS_SUCCESS);
        ASSERT_EQ(m_Timer->Initialize(Expired, this), STATUS_SUCCESS);
        ASSERT_EQ(CreateContainer(&m_Specification.Container, &m_Container), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // The container is destroyed while the timer it is given still exists and has not been
        // stopped. The counts are read after both steps, since instances that a test left alive
        // are freed here.
        DestroyContainer(m_Container, m_Timer, &m_Limits);
        m_Timer->Stop();
        EXPECT_EQ(m_Limits.LiveInstances.load(), 0u);
        for (uint32_t tag : {POOL_TAG_INSTANCE, POOL_TAG_WILDCARD, POOL_TAG_WILDCARD_REFERENCE}) {
            EXPECT_EQ(PoolTagCounts::Outstanding(tag), 0) << std::hex << tag;
        }
        PoolTagCounts::Reset();
        TraceLogTest::TearDown();
    }

    // Timer callback. It keeps only b, which is enough to tell apart instances that share an a.
    // The mutex is needed because ExpiredAfter reads the list on the test's thread.
    static void Expired(void *context, uint64_t, const QvTuple *key)
    {
        auto *test = static_cast<CorrelatorTablesTest *>(context);
        std::lock_guard<std::mutex> hold(test->m_Mutex);
        test->m_Expired.push_back(DimensionValue(key, 1));
    }

    // An event of the key on the index's own table: the instance is created on the start column.
    STATUS Deliver(uint16_t index, uint16_t column, std::vector<uint32_t> values, uint16_t table = 0)
    {
        // Declared before the Call, so it is destroyed after it: the context and its locks may
        // refer to this key until the Call is gone.
        std::vector<uint64_t> key = MakeKey(table, values);
        Call call(m_Container, &m_Specification.Container, m_Timer, &m_Limits, index, column);
        CorrelationContext *context = &call.Context;
        if (QV_FAILED(call.HeapStatus)) {
            return call.HeapStatus;
        }
        // Nothing has been looked up or created yet when this fails, so the early return has
        // nothing to undo. A delivery on INDEX_CYCLE ends here with STATUS_INTEGER_OVERFLOW.
        STATUS status = LockInstanceState(context, TupleOf(key));
        if (QV_FAILED(status)) {
            return status;
        }
        Correlator *instance = nullptr;
        // Set only when this event made the instance. One that was found has been enlisted by the
        // event that created it, and a second enlisting would add duplicate references.
        Correlator *created = nullptr;
        status = LookupCorrelatorByIndex(context, TupleOf(key), &instance);
        // Lookup and creation happen under the same lock, so two threads with one key cannot both
        // miss and both create. A column other than START keeps STATUS_NOT_FOUND.
        if (status == STATUS_NOT_FOUND && column == COLUMN_START) {
            status = CreateAndEnlistCorrelator(context, TupleOf(key), &instance);
            created = instance;
        }
        if (QV_SUCCESS(status)) {
            status = Transition::Activate(context, instance);
            // A failed transition ends the instance: with state 0 it is removed below instead of
            // staying in the table half advanced.
            if (QV_FAILED(status)) {
                instance->State = 0;
            }
            if (instance->State == 0) {
                RemoveEndedInstance(context, instance);
            }
        }
        // The locks are dropped before enlisting touches the wildcard tables. Wildcard delivery
        // goes the other way, from a wildcard bucket to its instances, so holding the instance
        // locks across both would risk a deadlock.
        ReleaseLockState(context, &context->InstanceLocks);
        if (created != nullptr) {
            STATUS enlisted = EnlistCorrelator(context, created);
            if (QV_FAILED(enlisted)) {
                status = enlisted;
                // The new instance is already in the table, so a failed enlisting has to end it
                // again. This takes a second Call because the column differs: END brings the state
                // to 0 whatever START made of it.
                Call ending(m_Container, &m_Specification.Container, m_Timer, &m_Limits, index, COLUMN_END);
                EXPECT_EQ(ProcessCorrelator(&ending.Context, created), STATUS_SUCCESS);
            }
            STATUS settled = ValidateCorrelatorState(context, created);
            // The first failure wins. The status of settling is reported only if the event itself
            // and the enlisting succeeded.
            status = QV_SUCCESS(status) ? settled : status;
        }
        // Has to come last. The created instance may have ended already, yet the enlisting and
        // settling above still use its memory.
        FreeQueuedInstances(context);
        return status;
    }

    // An event of an a-only key, through wildcard table 0.
    STATUS DeliverByA(uint16_t column, uint32_t a)
    {
        // INDEX_BY_A has no instance table to put into the key, so the tuple is built with the
        // unfilled mark in place of a table number.
        std::vector<uint64_t> key = MakeKey(QV_TUPLE_UNFILLED_TABLE, {a});
        Call call(m_Container, &m_Specification.Container, m_Timer, &m_Limits, INDEX_BY_A, column);
        STATUS status = ProcessIndex(&call.Context, TupleOf(key));
        // Instances that ended during the delivery are only queued by then; they are freed once
        // ProcessIndex has returned.
        FreeQueuedInstances(&call.Context);
        return status;
    }

    // Counts entries, not references: in wildcard table 0, two instances with a = 1 add up to one
    // entry.
    uint32_t EntryCount(TupleTable &table)
    {
        uint32_t count = 0;
        for (uint32_t bucket = 0; bucket < table.GetBucketCount(); bucket++) {
            count += table.GetBucketEntryCount(bucket);
        }
        return count;
    }
    uint32_t Instances(uint16_t table = 0) { return EntryCount(m_Container->InstanceTables[table]); }
    uint32_t WildCards(uint16_t table) { return EntryCount(m_Container->WildCardTables[table]); }

    // The instance of the key, or null; no other thread may run.
    Correlator *Find(std::vector<uint32_t> values, uint16_t table = 0)
    {
        std::vector<uint64_t> key = MakeKey(table, values);
        Call call(m_Container, &m_Specification.Container, m_Timer, &m_Limits, INDEX_DIRECT, COLUMN_START);
        Correlator *instance = nullptr;
        // The pointer is handed out with no lock held and is good only until the instance ends.
        return QV_SUCCESS(LookupCorrelatorByIndex(&call.Context, TupleOf(key), &instance)) ? instance
                                                                                           : nullptr;
    }

    // The b of every instance enlisted under a in wildcard table 0, head first.
    std::vector<uint32_t> EnlistedUnderA(uint32_t a)
    {
        std::vector<uint64_t> key = MakeKey(0, {a});
        TupleTable &table = m_Container->WildCardTables[0];
        uint32_t bucket = 0;
        table.GetBucketIndex(TupleOf(key), &bucket);
        // The offset fits WildCard entries. An instance table holds another type of entry, so the
        // two kinds of search cannot share it.
        TupleInsertPoint match(WILDCARD_KEY_OFFSET);
        LIST_ENTRY *found = nullptr;
        std::vector<uint32_t> enlisted;
        if (QV_SUCCESS(table.FindInBucket(bucket, TupleOf(key), &match, &found))) {
            WildCard *entry = WildCardFromLink(found);
            // The list is circular with its head inside the entry, so the walk is over when it
            // comes back to the head. If a has no entry, the result is an empty vector.
            for (LIST_ENTRY *link = entry->References.Flink; link != &entry->References; link = link->Flink) {
                // The cast holds only as long as the list link is the first member of
                // WildCardReference.
                enlisted.push_back(
                    DimensionValue(reinterpret_cast<WildCardReference *>(link)->Instance->Key(), 1));
            }
        }
        return enlisted;
    }

    // Waits up to about 10 seconds (10000 tries of 1 ms) for count expiries. On a timeout it
    // returns what has arrived, so that the caller's comparison fails and shows the actual list.
    std::vector<uint32_t> ExpiredAfter(size_t count)
    {
        for (int attempt = 0; attempt < 10000; attempt++) {
            {
                // The lock is confined to this block. Held during the sleep, it would keep Expired
                // from adding the entries being waited for.
                std::lock_guard<std::mutex> hold(m_Mutex);
                if (m_Expired.size() >= count) {
                    return m_Expired;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_Expired;
    }

    TablesSpecification m_Specification;
    // The timer and each Call get a pointer to this object, so a test can change a cap after SetUp
    // and the next delivery sees it.
    CorrelatorLimits m_Limits;
    Timer *m_Timer = nullptr;
    Container *m_Container = nullptr;
    std::mutex m_Mutex;
    std::vector<uint32_t> m_Expired;
};

TEST_F(CorrelatorTablesTest, InstanceLivesWhileItsStateIsNotZero)
{
    ASSERT_EQ(Deliver(INDEX_DIRECT, COLUMN_START, {1, 2}), STATUS_SUCCESS);
    // The second START finds the instance instead of making one: the state stays 1 and accumulator
    // 0 goes from 1 to 2.
    ASSERT_EQ(Deliver(INDEX_DIRECT, COLUMN_START, {1, 2}), STATUS_SUCCESS);
    Correlator *instance = Find({1, 2});
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->State, 1);
    EXPECT_EQ(instance->Accumulators[0], 2);
    EXPECT_EQ(instance->Flags & CORRELATOR_NEW, 0);
    EXPECT_EQ(m_Container->LiveInstances.load(), 1u);
    // Slots and accumulators start on a 16-byte boundary after the key copy.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(instance->Accumulators) % 16, 0u);
    // An event for a key without instance on another column finds none and makes none.
    EXPECT_EQ(Deliver(INDEX_DIRECT, COLUMN_END, {1, 3}), STATUS_NOT_FOUND);
    EXPECT_EQ(Instances(), 1u);
    EXPECT_EQ(Deliver(INDEX_DIRECT, COLUMN_END, {1, 2}), STATUS_SUCCESS);
    EXPECT_EQ(Instances(), 0u);
    // The END event frees the instance before Deliver returns, not merely when the container is
    // destroyed.
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_INSTANCE), 0);
    EXPECT_EQ(m_Container->LiveInstances.load(), 0u);
}

TEST_F(CorrelatorTablesTest, EndingAnInstanceRemovesEveryWildCardReference)
{
    ASSERT_EQ(Deliver(INDEX_DIRECT, COLUMN_START, {1, 2}), STATUS_SUCCESS);
    ASSERT_EQ(Deliver(INDEX_DIRECT, COLUMN_START, {1, 3}), STATUS_SUCCESS);
    // One entry for a = 1 with two references; one entry per b.
    EXPECT_EQ(WildCards(0), 1u);
    EXPECT_EQ(WildCards(1), 2u);
    // Two instances, each enlisted under its a and its b, make four references.
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_WILDCARD_REFERENCE), 4);
    ASSERT_EQ(Deliver(INDEX_DIRECT, COLUMN_END, {1, 2}), STATUS_SUCCESS);
    // The entry for a = 1 survives because (1, 3) still refers to it, while the entry for b = 2
    // goes with its last reference.
    EXPECT_EQ(EnlistedUnderA(1), (std::vector<uint32_t>{3}));
    EXPECT_EQ(WildCards(1), 1u);
    ASSERT_EQ(Deliver(INDEX_DIRECT, COLUMN_END, {1, 3}), STATUS_SUCCESS);
    EXPECT_EQ(WildCards(0), 0u);
    EXPECT_EQ(WildCards(1), 0u);
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_WILDCARD), 0);
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_WILDCARD_REFERENCE), 0);
}

TEST_F(CorrelatorTablesTest, WildCardDeliveryReachesNewestFirstAndFreesWhatEnds)
{
    for (uint32_t b : {1u, 2u, 3u}) {
        ASSERT_EQ(Deliver(INDEX_DIRECT, COLUMN_START, {7, b}), STATUS_SUCCESS);
    }
    // Does not match a = 7 and has to come through both deliveries below untouched.
    ASSERT_EQ(Deliver(INDEX_DIRECT, COLUMN_START, {8, 9}), STATUS_SUCCESS);
    // Each delivered instance starts a 0 ms timer: they fire in the order the instances were reached.
    EXPECT_EQ(DeliverByA(COLUMN_PING, 7), STATUS_SUCCESS);
    // The instances were enlisted as 1, 2, 3 and each new reference goes to the head, so they are
    // reached as 3, 2, 1.
    EXPECT_EQ(ExpiredAfter(3), (std::vector<uint32_t>{3, 2, 1}));
    // A key nobody enlisted under reaches nothing.
    EXPECT_EQ(DeliverByA(COLUMN_END, 5), STATUS_SUCCESS);
    EXPECT_EQ(Instances(), 4u);
    // Every instance reached ends; each is freed once the wildcard bucket is released.
    EXPECT_EQ(DeliverByA(COLUMN_END, 7), STATUS_SUCCESS);
    EXPECT_EQ(Instances(), 1u);
    EXPECT_EQ(WildCards(0), 1u);
    EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_INSTANCE), 1);
    EXPECT_NE(Find({8, 9}), nullptr);
}

TEST_F(CorrelatorTablesTest, LookupChainLocksEachBucketOnceAndFindsRelatedInstances)
{
    // The count takes in the event's own key: 1 without a chain, 3 for INDEX_CHAIN with its two
    // followers. On overflow it stays 0.
    const struct {
        uint16_t Index;
        STATUS Status;
        uint32_t Count;
    } counts[] = {
        {INDEX_DIRECT, STATUS_SUCCESS, 1},
        {INDEX_CHAIN, STATUS_SUCCESS, 3},
        {INDEX_CYCLE, STATUS_INTEGER_OVERFLOW, 0},
    };
    for (const auto &item : counts) {
        uint32_t count = 0;
        EXPECT_EQ(GetLockArrayCount(m_Specification.Container, item.Index, &count), item.Status)
            << item.Index;
        EXPECT_EQ(count, item.Count) << item.Index;
    }
    EXPECT_TRUE(Logged("Lock array count overflow: c0000095"));
    EXPECT_EQ(Deliver(INDEX_CYCLE, COLUMN_START, {1, 2}), STATUS_INTEGER_OVERFLOW);

    // (5, 6) in table 1 is what the chain derives from (6, 5) in table 0.
    ASSERT_EQ(Deliver(INDEX_SWAPPED, COLUMN_START, {5, 6}, 1), STATUS_SUCCESS);
    std::vector<uint64_t> key = MakeKey(0, {6, 5});
    Call call(m_Container, &m_Specification.Container, m_Timer, &m_Limits, INDEX_CHAIN, COLUMN_START);
    // The chain's last key equals the event's own: its bucket is locked once, exclusively.
    ASSERT_EQ(LockInstanceState(&call.Context, TupleOf(key)), STATUS_SUCCESS);
    LockArray *array = call.Context.InstanceLocks.Array;
    ASSERT_EQ(array->Count, 3u);
    // The entries are not in chain order: the table 1 key is second in the chain but last here.
    // Equal keys stand side by side, which lets one lock serve both.
    EXPECT_EQ(array->Entries[0].Key, array->Entries[1].Key);
    EXPECT_EQ(LockKeyTable(array->Entries[2].Key), 1);
    Correlator *instance = nullptr;
    // The lookup by index tries only the event's own key, (6, 5) in table 0. The lookup by
    // configuration then follows the chain to (5, 6) in table 1.
    EXPECT_EQ(LookupCorrelatorByIndex(&call.Context, TupleOf(key), &instance), STATUS_NOT_FOUND);
    ASSERT_EQ(LookupCorrelatorByConfig(&call.Context, TupleOf(key), &instance), STATUS_SUCCESS);
    EXPECT_EQ(DimensionValue(instance->Key(), 0), 5u);
    EXPECT_EQ(instance->Key()->TableIndex, 1);
    // The locks were taken directly here rather than through Deliver, so the test has to release
    // them itself.
    ReleaseLockState(&call.Context, &call.Context.InstanceLocks);
    EXPECT_EQ(Instances(1), 1u);
}

TEST_F(CorrelatorTablesTest, FailedEnlistingLeavesNoReferenceNorEmptyEntry)
{
    // (1, 9) holds the entry for a = 1 already: the new instance's first enlisting finds it, the
    // second has to make one.
    ASSERT_EQ(Deliver(INDEX_DIRECT, COLUMN_START, {1, 9}), STATUS_SUCCESS);
    // In the first case the entry for a = 1 exists and the reference to it cannot be made. In the
    // second, that reference succeeds and the entry for b = 2 fails, so the reference already made
    // has to be taken back.
    const struct {
        uint32_t Tag;
        const char *Line;
    } cases[] = {
        {POOL_TAG_WILDCARD_REFERENCE, "CreateWildCardReference failed: c000009a"},
        {POOL_TAG_WILDCARD, "CreateOrRetrieveWildCardByTuple failed: c000009a"},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.Line);
        PoolFaults::FailTag(item.Tag);
        EXPECT_EQ(Deliver(INDEX_DIRECT, COLUMN_START, {1, 2}), STATUS_INSUFFICIENT_RESOURCES);
        PoolFaults::Reset();
        EXPECT_TRUE(Logged(item.Line));
        EXPECT_EQ(EnlistedUnderA(1), (std::vector<uint32_t>{9}));
        EXPECT_EQ(WildCards(1), 1u);
        // Both belong to (1, 9), one in each wildcard table.
        EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_WILDCARD_REFERENCE), 2);
        EXPECT_EQ(Instances(), 1u);
    }
    // Every allocation of a new key's event in turn fails (its second enlisting among them, after
    // the first made a new entry): whatever failed, nothing stays behind.
    bool failed = false;
    // Fails the first allocation, then the second, and so on, with a fresh key each round: (101,
    // 201), (102, 202). Once n exceeds the number of allocations an event makes, the event
    // succeeds.
    for (uint32_t n = 1; n < 16; n++) {
        SCOPED_TRACE(n);
        PoolFaults::FailNth(n);
        STATUS status = Deliver(INDEX_DIRECT, COLUMN_START, {100 + n, 200 + n});
        PoolFaults::Reset();
        failed = failed || QV_FAILED(status);
        if (QV_SUCCESS(status)) {
            // A round that succeeded is undone, so that the counts below hold for successful and
            // failed rounds alike.
            ASSERT_EQ(Deliver(INDEX_DIRECT, COLUMN_END, {100 + n, 200 + n}), STATUS_SUCCESS);
        }
        EXPECT_EQ(WildCards(0), 1u);
        EXPECT_EQ(WildCards(1), 1u);
        EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_WILDCARD_REFERENCE), 2);
        EXPECT_EQ(Instances(), 1u);
    }
    // Guards the loop itself: if no fault ever struck, the checks above would have proved nothing
    // about failures.
    EXPECT_TRUE(failed);
    // An instance that cannot be made leaves nothing behind.
    PoolFaults::FailTag(POOL_TAG_INSTANCE);
    EXPECT_EQ(Deliver(INDEX_DIRECT, COLUMN_START, {1, 2}), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    EXPECT_TRUE(Logged("CreateCorrelator allocation failed:STATUS=0xC000009A"));
    // Only (1, 9) still counts; the instance that could not be allocated must not use up a place
    // under the cap.
    EXPECT_EQ(m_Container->LiveInstances.load(), 1u);
}

TEST_F(CorrelatorTablesTest, InstanceCapRefusesNewKeysButNotLiveOnes)
{
    m_Limits.ContainerInstanceCap = 2;
    ASSERT_EQ(Deliver(INDEX_DIRECT, COLUMN_START, {1, 1}), STATUS_SUCCESS);
    ASSERT_EQ(Deliver(INDEX_DIRECT, COLUMN_START, {1, 2}), STATUS_SUCCESS);
    EXPECT_EQ(Deliver(INDEX_DIRECT, COLUMN_START, {1, 3}), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(m_Limits.RefusedInstances.load(), 1u);
    EXPECT_TRUE(TraceLog().find("Correlator instance cap reached (container 41: 2 live of 2") !=
                std::string::npos)
        << TraceLog();
    // A live key still advances.
    EXPECT_EQ(Deliver(INDEX_DIRECT, COLUMN_START, {1, 2}), STATUS_SUCCESS);
    // A live key is found by the lookup and never gets as far as creation, so a full container
    // does not stop it.
    EXPECT_EQ(Find({1, 2})->Accumulators[0], 2);
    // Ending (1, 1) brings the live count from 2 to 1, which makes room for the key refused
    // before.
    ASSERT_EQ(Deliver(INDEX_DIRECT, COLUMN_END, {1, 1}), STATUS_SUCCESS);
    EXPECT_EQ(Deliver(INDEX_DIRECT, COLUMN_START, {1, 3}), STATUS_SUCCESS);
}

TEST_F(CorrelatorTablesTest, OneKeyFromManyThreadsMakesOneInstance)
{
    constexpr int THREADS = 8;
    constexpr int EVENTS = 200;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < THREADS; thread++) {
        threads.emplace_back([this] {
            for (int event = 0; event < EVENTS; event++) {
                EXPECT_EQ(Deliver(INDEX_DIRECT, COLUMN_START, {3, 4}), STATUS_SUCCESS);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    ASSERT_EQ(Instances(), 1u);
    // 8 threads times 200 events make 1600. A lost update or a second instance for the key would
    // leave a smaller number here.
    EXPECT_EQ(Find({3, 4})->Accumulators[0], THREADS * EVENTS);
    EXPECT_EQ(EnlistedUnderA(3).size(), 1u);
}

TEST_F(CorrelatorTablesTest, WildCardDeliveryRacesInstancesEndingAndStarting)
{
    constexpr uint32_t KEYS = 16;
    constexpr int ROUNDS = 100;
    std::atomic<bool> done = false;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 3; thread++) {
        threads.emplace_back([this, &done] {
            while (!done.load()) {
                // The status is ignored because what is enlisted at that moment depends on timing.
                // START leaves a live instance in state 1.
                DeliverByA(COLUMN_START, 2);
            }
        });
    }
    for (int thread = 0; thread < 2; thread++) {
        threads.emplace_back([this, thread] {
            for (int round = 0; round < ROUNDS; round++) {
                for (uint32_t b = 0; b < KEYS; b++) {
                    // Even rounds start and odd rounds end, and with 100 rounds the last one, 99,
                    // ends. Thread 0 uses even values of b and thread 1 odd ones, so the two never
                    // share a key but do share the entry for a = 2.
                    Deliver(INDEX_DIRECT, round % 2 == 0 ? COLUMN_START : COLUMN_END, {2, b * 2 + thread});
                }
            }
        });
    }
    // The two starting and ending threads sit at positions 3 and 4 and are joined first. The
    // wildcard threads loop until done is set, so joining them before that would wait forever.
    for (size_t i = 3; i < threads.size(); i++) {
        threads[i].join();
    }
    done = true;
    for (size_t i = 0; i < 3; i++) {
        threads[i].join();
    }
    // The last round ended every instance.
    EXPECT_EQ(Instances(), 0u);
    EXPECT_EQ(WildCards(0), 0u);
    EXPECT_EQ(WildCards(1), 0u);
}
} // namespace
