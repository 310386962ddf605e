// The correlators' timers on a clock the test moves: firing order, cancellation, the worker's
// waits (it wakes only for a new or removed earliest timer), the cap on pending timers and the
// roll-back of allocation failures, and a stop from inside an expiry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Correlator.h"
#include "CorrelatorLimits.h"
#include "KeyTuples.h"
#include "Timer.h"
#include "TraceLogTest.h"

namespace {
constexpr uint64_t TICKS_PER_MS = 10000;
constexpr uint64_t START = 1000000000000ull;
// Expiries of this handle only mark that the worker got this far.
constexpr uint64_t SETTLE_HANDLE = 0x5E771E;

bool Eventually(const std::function<bool()> &condition)
{
    for (int attempt = 0; attempt < 10000; attempt++) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class TimerTest : public TraceLogTest {
protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        for (uint32_t tag : {POOL_TAG_EXPIRATION, POOL_TAG_TIMER_KEY, POOL_TAG_TIMER, POOL_TAG_INSTANCE}) {
            ASSERT_TRUE(PoolTagCounts::Watch(tag));
        }
        m_Limits.Now = Read;
        m_Limits.ClockContext = this;
        Start(PENDING_TIMER_CAP);
        m_Instance = MakeInstance(1);
        m_Other = MakeInstance(2);
    }
    void TearDown() override
    {
        if (m_Timer != nullptr) {
            m_Timer->Stop();
        }
        FreeCorrelatorMemory(m_Instance);
        FreeCorrelatorMemory(m_Other);
        for (uint32_t tag : {POOL_TAG_EXPIRATION, POOL_TAG_TIMER_KEY, POOL_TAG_TIMER, POOL_TAG_INSTANCE}) {
            EXPECT_EQ(PoolTagCounts::Outstanding(tag), 0) << std::hex << tag;
        }
        PoolTagCounts::Reset();
        TraceLogTest::TearDown();
    }

    void Start(uint32_t pendingCap)
    {
        TimerHooks hooks;
        hooks.Now = Read;
        hooks.Context = this;
        hooks.BeforeWait = [](void *context, uint32_t milliseconds) {
            auto *test = static_cast<TimerTest *>(context);
            std::lock_guard<std::mutex> hold(test->m_Mutex);
            test->m_Waits.push_back(milliseconds);
        };
        ASSERT_EQ(Timer::Create(hooks, pendingCap, &m_Limits, &m_Timer), STATUS_SUCCESS);
        ASSERT_EQ(m_Timer->Initialize(Expired, this), STATUS_SUCCESS);
    }

    Correlator *MakeInstance(uint32_t value)
    {
        std::vector<uint64_t> key = MakeKey(0, {value});
        Correlator *instance = nullptr;
        EXPECT_EQ(CreateCorrelatorInstance(0, 0, TupleOf(key), &instance), STATUS_SUCCESS);
        return instance;
    }

    static uint64_t Read(void *context) { return static_cast<TimerTest *>(context)->m_Now.load(); }

    static void Expired(void *context, uint64_t handle, const QvTuple *key)
    {
        auto *test = static_cast<TimerTest *>(context);
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> hold(test->m_Mutex);
            if (handle == SETTLE_HANDLE) {
                test->m_Settled++;
                return;
            }
            uint32_t value = 0;
            EXPECT_EQ(QvTupleGetDimensionData(key, 0, sizeof(value), &value), STATUS_SUCCESS);
            test->m_Fired.push_back(handle);
            test->m_FiredKeys.push_back(value);
            action = test->m_OnExpiry;
        }
        if (action) {
            action();
        }
    }

    STATUS Add(Correlator *instance, uint16_t timerId, uint32_t milliseconds, uint64_t handle)
    {
        return m_Timer->Add(instance, timerId, milliseconds, handle, instance->Key());
    }

    // Moves the clock, then waits until every timer due by then has fired: a timer due now and
    // started last fires after all of them.
    void AdvanceAndSettle(uint64_t milliseconds)
    {
        m_Now.fetch_add(milliseconds * TICKS_PER_MS);
        uint32_t settled = Settled();
        ASSERT_EQ(Add(m_Other, 0xFFFF, 0, SETTLE_HANDLE), STATUS_SUCCESS);
        m_Timer->Wake();
        ASSERT_TRUE(Eventually([&] { return Settled() > settled; }));
    }

    uint32_t Settled()
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_Settled;
    }
    std::vector<uint64_t> Fired()
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_Fired;
    }
    std::vector<uint32_t> Waits()
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        return m_Waits;
    }
    // Waits until the worker has chosen count waits, then gives a wrong extra wake time to show.
    std::vector<uint32_t> WaitsAfter(size_t count)
    {
        EXPECT_TRUE(Eventually([&] { return Waits().size() >= count; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return Waits();
    }

    std::atomic<uint64_t> m_Now{START};
    CorrelatorLimits m_Limits;
    Timer *m_Timer = nullptr;
    Correlator *m_Instance = nullptr;
    Correlator *m_Other = nullptr;
    std::mutex m_Mutex;
    std::vector<uint64_t> m_Fired;
    std::vector<uint32_t> m_FiredKeys;
    std::vector<uint32_t> m_Waits;
    uint32_t m_Settled = 0;
    std::function<void()> m_OnExpiry;
};

struct Started {
    uint64_t Handle;
    uint32_t Milliseconds;
};

struct OrderCase {
    const char *Name;
    std::vector<Started> Starts;
    uint64_t Advance;
    std::vector<uint64_t> Fired;
};

TEST_F(TimerTest, TimersFireByExpirationThenStartOrder)
{
    const OrderCase cases[] = {
        {"equal durations fire in start order", {{1, 100}, {2, 100}, {3, 100}}, 100, {1, 2, 3}},
        {"a shorter timer started later fires first", {{1, 300}, {2, 100}}, 300, {2, 1}},
        {"a timer not yet due stays pending", {{1, 100}, {2, 101}}, 100, {1}},
        {"a timer of 0 ms fires on the next pass", {{1, 0}}, 0, {1}},
    };
    for (const OrderCase &item : cases) {
        SCOPED_TRACE(item.Name);
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            m_Fired.clear();
        }
        for (const Started &start : item.Starts) {
            ASSERT_EQ(Add(m_Instance, 7, start.Milliseconds, start.Handle), STATUS_SUCCESS);
        }
        AdvanceAndSettle(item.Advance);
        EXPECT_EQ(Fired(), item.Fired);
        m_Timer->DeleteAll(m_Instance);
    }
    // The callback gets the key the timer was started with.
    ASSERT_EQ(Add(m_Other, 1, 5, 9), STATUS_SUCCESS);
    AdvanceAndSettle(5);
    std::lock_guard<std::mutex> hold(m_Mutex);
    EXPECT_EQ(m_FiredKeys.back(), 2u);
}

TEST_F(TimerTest, DeleteCancelsTheOldestTimerOfTheIdOnly)
{
    ASSERT_EQ(Add(m_Instance, 4, 10, 1), STATUS_SUCCESS);
    ASSERT_EQ(Add(m_Instance, 5, 10, 2), STATUS_SUCCESS);
    ASSERT_EQ(Add(m_Instance, 4, 10, 3), STATUS_SUCCESS);
    ASSERT_EQ(Add(m_Other, 4, 10, 4), STATUS_SUCCESS);
    EXPECT_EQ(m_Timer->Delete(m_Instance, 4), STATUS_SUCCESS);
    // An id with nothing pending is not an error.
    EXPECT_EQ(m_Timer->Delete(m_Instance, 6), STATUS_SUCCESS);
    AdvanceAndSettle(10);
    EXPECT_EQ(Fired(), (std::vector<uint64_t>{2, 3, 4}));
}

TEST_F(TimerTest, DeleteAllCancelsEveryTimerOfTheInstance)
{
    for (uint64_t handle = 1; handle <= 3; handle++) {
        ASSERT_EQ(Add(m_Instance, uint16_t(handle), uint32_t(handle * 10), handle), STATUS_SUCCESS);
    }
    ASSERT_EQ(Add(m_Other, 1, 20, 9), STATUS_SUCCESS);
    m_Timer->DeleteAll(m_Instance);
    EXPECT_EQ(m_Timer->PendingCount(), 1u);
    AdvanceAndSettle(100);
    EXPECT_EQ(Fired(), (std::vector<uint64_t>{9}));
    EXPECT_TRUE(IsListEmpty(&m_Instance->Expirations));
}

TEST_F(TimerTest, WorkerWakesOnlyForANewOrRemovedEarliestTimer)
{
    // The first wait has no limit; each wake makes the worker choose its wait again.
    EXPECT_EQ(WaitsAfter(1), (std::vector<uint32_t>{QV_WAIT_INFINITE}));
    ASSERT_EQ(Add(m_Instance, 1, 100000, 1), STATUS_SUCCESS);
    EXPECT_EQ(WaitsAfter(2), (std::vector<uint32_t>{QV_WAIT_INFINITE, 100000}));
    // Later than the earliest: no wake.
    ASSERT_EQ(Add(m_Instance, 2, 200000, 2), STATUS_SUCCESS);
    EXPECT_EQ(WaitsAfter(2).size(), 2u);
    // Removing a timer that is not the earliest: no wake.
    ASSERT_EQ(m_Timer->Delete(m_Instance, 2), STATUS_SUCCESS);
    EXPECT_EQ(WaitsAfter(2).size(), 2u);
    // A new earliest, part of a millisecond into the future: the wait rounds up.
    m_Now.fetch_add(TICKS_PER_MS / 2);
    ASSERT_EQ(Add(m_Instance, 3, 50000, 3), STATUS_SUCCESS);
    EXPECT_EQ(WaitsAfter(3).back(), 50000u);
    m_Now.fetch_add(TICKS_PER_MS / 2 - 1);
    ASSERT_EQ(m_Timer->Delete(m_Instance, 3), STATUS_SUCCESS);
    // The earliest removed: the worker waits for the next one, 1 tick short of a whole count.
    EXPECT_EQ(WaitsAfter(4).back(), 100000u);
}

TEST_F(TimerTest, PendingCapRefusesAndReportsOncePerInterval)
{
    m_Timer->Stop();
    m_Timer = nullptr;
    Start(2);
    // Due long after the report interval below, so none fires and frees a place meanwhile.
    const uint32_t later = 3600 * 1000;
    ASSERT_EQ(Add(m_Instance, 1, later, 1), STATUS_SUCCESS);
    ASSERT_EQ(Add(m_Instance, 2, later, 2), STATUS_SUCCESS);
    bool atCap = false;
    EXPECT_EQ(m_Timer->Add(m_Instance, 3, later, 3, m_Instance->Key(), &atCap),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(atCap);
    EXPECT_EQ(Add(m_Instance, 3, later, 3), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(m_Limits.RefusedTimers.load(), 2u);
    const std::string line = "Correlator timer cap reached (2 pending), 1 refused:STATUS=0xC000009A";
    EXPECT_TRUE(Logged(line));
    EXPECT_FALSE(Logged("Correlator timer cap reached (2 pending), 2 refused:STATUS=0xC000009A"));
    // A refused timer holds nothing; a freed place takes a new one.
    EXPECT_EQ(m_Timer->PendingCount(), 2u);
    ASSERT_EQ(m_Timer->Delete(m_Instance, 1), STATUS_SUCCESS);
    EXPECT_EQ(Add(m_Instance, 3, later, 3), STATUS_SUCCESS);
    // The next interval reports again.
    m_Now.fetch_add(CAP_REPORT_INTERVAL);
    EXPECT_EQ(Add(m_Instance, 4, later, 4), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Logged("Correlator timer cap reached (2 pending), 3 refused:STATUS=0xC000009A"));
}

TEST_F(TimerTest, AllocationFailuresLeaveNothingPending)
{
    const struct {
        uint32_t Tag;
        const char *Line;
    } cases[] = {
        {POOL_TAG_TIMER_KEY, "Index allocation failed:STATUS=0xC000009A"},
        {POOL_TAG_EXPIRATION, "RtlInsertElementGenericTableAvl failed:STATUS=0xC000009A"},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.Line);
        PoolFaults::FailTag(item.Tag);
        EXPECT_EQ(Add(m_Instance, 1, 10, 1), STATUS_INSUFFICIENT_RESOURCES);
        PoolFaults::Reset();
        EXPECT_TRUE(Logged(item.Line));
        EXPECT_EQ(m_Timer->PendingCount(), 0u);
        EXPECT_TRUE(IsListEmpty(&m_Instance->Expirations));
        EXPECT_EQ(PoolTagCounts::Outstanding(POOL_TAG_TIMER_KEY), 0);
    }
}

TEST_F(TimerTest, ExpiryMayStartTimersAndStopTheTimer)
{
    // An expiry runs without the timer's lock: it can start another timer.
    m_OnExpiry = [this] { ASSERT_EQ(Add(m_Other, 1, 10, 20), STATUS_SUCCESS); };
    ASSERT_EQ(Add(m_Instance, 1, 10, 10), STATUS_SUCCESS);
    AdvanceAndSettle(10);
    m_OnExpiry = nullptr;
    AdvanceAndSettle(10);
    EXPECT_EQ(Fired(), (std::vector<uint64_t>{10, 20}));

    // The last owner stops it from inside an expiry: the worker is not joined by itself, and it
    // frees what is left once the expiry returns.
    std::atomic<bool> stopped = false;
    m_OnExpiry = [this, &stopped] {
        m_Timer->Stop();
        stopped = true;
    };
    // Both go in before the clock reaches the first: once it fires, the timer may be gone.
    ASSERT_EQ(Add(m_Instance, 1, 10, 30), STATUS_SUCCESS);
    ASSERT_EQ(Add(m_Instance, 2, 1000, 31), STATUS_SUCCESS);
    m_Now.fetch_add(10 * TICKS_PER_MS);
    ASSERT_TRUE(Eventually([&] { return stopped.load(); }));
    m_Timer = nullptr;
    EXPECT_TRUE(Eventually([] { return PoolTagCounts::Outstanding(POOL_TAG_TIMER) == 0; }));
    EXPECT_TRUE(IsListEmpty(&m_Instance->Expirations));
}
} // namespace
