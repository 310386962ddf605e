// The telemetry source on the real work queue, whose clock (and the source's own) the test moves
// by hand, reading the syscalls text the serviceable module's own counters write in a private
// /proc root.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ComponentFactory.h"
#include "EventTestSupport.h"
#include "KernelLinkTestSupport.h"
#include "ManualClockQueue.h"
#include "ServiceableProcFiles.h"
#include "SyscallCounts.h"
#include "TelemetrySource.h"
#include "TestComponentManager.h"
#include "socket_counters.h"

namespace {

using namespace KernelLinkTest;
using namespace std::chrono_literals;

constexpr uint32_t EVENT_ID_SET_INTERVAL = 0x30800126;
constexpr uint64_t DAY_MS = 86400000;

TEST(ParseSyscallCounts, ReadsTheModulesTextAndRefusesAnyOther)
{
    ServiceableProcFiles proc;
    SocketCounters_Record(SOCKET_COUNTER_CONNECT, 2, 0);
    SocketCounters_Record(SOCKET_COUNTER_CONNECT, 10, -111);
    SocketCounters_Record(SOCKET_COUNTER_ACCEPT, 2, 4);
    SocketCounters_Record(SOCKET_COUNTER_BIND, 10, 0);
    SocketCounters_Record(SOCKET_COUNTER_LISTEN, 1, 0); // a Unix socket counts nowhere
    int64_t counts[SYSCALL_COUNTER_COUNT] = {};
    ASSERT_EQ(ParseSyscallCounts(ServiceableProcFiles::SyscallsText().c_str(), counts), STATUS_SUCCESS);
    const int64_t expected[SYSCALL_COUNTER_COUNT] = {2, 0, 1, 1, 1, 0, 1, 1};
    EXPECT_TRUE(std::equal(counts, counts + SYSCALL_COUNTER_COUNT, expected));

    struct Case {
        const char *Text;
        const char *Line;
    } refused[] = {
        {"connect:1\n\nbind:2\n", "Invalid syscall count"},
        {"connect\n", "Invalid syscall count"},
        {"connect:\n", "Invalid syscall count"},
        {"connects:1\n", "Unsupported syscall count: connects"},
        {"Connect:1\n", "Unsupported syscall count: Connect"},
        {"connect:1x\n", "Count error: 1"},
        {"bind:99999999999999999999\n", "Count error: 9223372036854775807"},
        {"listen:-3\n", "Counter 1 is < 0: -3"},
    };
    for (const Case &c : refused) {
        int64_t ignored[SYSCALL_COUNTER_COUNT] = {};
        EXPECT_EQ(ParseSyscallCounts(c.Text, ignored), STATUS_FILE_CORRUPT_ERROR) << c.Text;
    }
    // Counters a text leaves out stay 0; a last line without its line feed counts.
    int64_t some[SYSCALL_COUNTER_COUNT] = {};
    EXPECT_EQ(ParseSyscallCounts("successful_bind:7", some), STATUS_SUCCESS);
    EXPECT_EQ(some[COUNT_SUCCESSFUL_BIND], 7);
    EXPECT_EQ(some[COUNT_BIND], 0);
}

class TelemetrySourceTest : public KernelLinkFixture {
protected:
    void SetUp() override
    {
        KernelLinkFixture::SetUp();
        m_Proc.emplace();
        m_Queue = new FakeClockQueue(&m_Clock);
        ASSERT_EQ(m_Queue->Initialize(), STATUS_SUCCESS);
        m_Link->Components->Register(CLSID_WorkQueue, TestComponentManager::Existing(m_Queue));
        SetTelemetryClock(FakeClock::Read, &m_Clock);
        IObject *made = nullptr;
        ASSERT_EQ(SingletonFactory<TelemetrySource>(nullptr, &made), STATUS_SUCCESS);
        m_Source = dynamic_cast<TelemetrySource *>(made);
        ASSERT_NE(m_Source, nullptr);
    }
    void TearDown() override
    {
        if (m_Source != nullptr) {
            m_Source->Stop();
            // The interval is the process's: back to a day.
            Deliver(m_Link->Bus, m_Source, IntervalEvent(), 86400);
            m_Source->Release();
        }
        SetTelemetryClock(nullptr, nullptr);
        m_Queue->Release();
        m_Proc.reset();
        KernelLinkFixture::TearDown();
    }

    IEvent *IntervalEvent()
    {
        return PopulatedEvent(&m_Link->Bus, EVENT_ID_SET_INTERVAL, EventFields().data());
    }

    // The module's counters as its file reads after these connects (and the calls recorded
    // before).
    void Counters(uint32_t connects, uint32_t refused)
    {
        for (uint32_t i = 0; i < connects; i++) {
            SocketCounters_Record(SOCKET_COUNTER_CONNECT, 2, i < refused ? -111 : 0);
        }
        m_Proc->WriteFile("syscalls", ServiceableProcFiles::SyscallsText());
    }

    std::vector<KernelLinkTest::Thrown> ThrownOf(uint32_t eventId)
    {
        std::vector<KernelLinkTest::Thrown> found;
        for (const KernelLinkTest::Thrown &thrown : m_Link->Bus.ThrownSoFar()) {
            if (thrown.EventId == eventId) {
                found.push_back(thrown);
            }
        }
        return found;
    }

    // Moves the clocks on; true once the runs so far (a run throws TelemetryStats) are `runs`.
    bool RunsAfter(uint64_t ms, size_t runs)
    {
        m_Clock.AdvanceMs(ms);
        m_Queue->WakeTimer();
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (ThrownOf(EVENT_ID_TELEMETRY_STATS).size() < runs &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        // A run too many would show by now.
        std::this_thread::sleep_for(50ms);
        return ThrownOf(EVENT_ID_TELEMETRY_STATS).size() == runs;
    }

    // Whether the line is written within 10 s (a run that throws nothing shows only in the log).
    bool Written(const std::string &line)
    {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!Logged(line) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        return Logged(line);
    }

    std::optional<ServiceableProcFiles> m_Proc;
    FakeClock m_Clock;
    FakeClockQueue *m_Queue = nullptr;
    TelemetrySource *m_Source = nullptr;
};

TEST_F(TelemetrySourceTest, TheFirstRunReportsStatisticsAndEachLaterOneTheCounts)
{
    Counters(5, 0);
    ASSERT_EQ(m_Source->Start(), STATUS_SUCCESS);
    ASSERT_TRUE(RunsAfter(0, 1));
    EXPECT_TRUE(ThrownOf(EVENT_ID_TELEMETRY_COUNTERS).empty());
    IEvent *stats = ThrownOf(EVENT_ID_TELEMETRY_STATS)[0].Event;
    EXPECT_GT(ScalarField<uint64_t>(stats, 1622), 0u);
    EXPECT_GT(ScalarField<uint64_t>(stats, 1624), 0u);
    EXPECT_GE(ScalarField<uint64_t>(stats, 1626), ScalarField<uint64_t>(stats, 1628));
    EXPECT_GT(ScalarField<uint64_t>(stats, 1628), 0u);

    // The first run's counts were discarded; the next run reports what came since, a day later.
    SocketCounters_Record(SOCKET_COUNTER_LISTEN, 10, 0);
    SocketCounters_Record(SOCKET_COUNTER_ACCEPT, 10, 7);
    SocketCounters_Record(SOCKET_COUNTER_ACCEPT, 2, -11);
    SocketCounters_Record(SOCKET_COUNTER_BIND, 2, -98);
    Counters(3, 1);
    // (A run counts as due from 1 ms before its time.)
    ASSERT_TRUE(RunsAfter(DAY_MS - 2, 1));
    ASSERT_TRUE(RunsAfter(2, 2));
    std::vector<KernelLinkTest::Thrown> counters = ThrownOf(EVENT_ID_TELEMETRY_COUNTERS);
    ASSERT_EQ(counters.size(), 1u);
    IEvent *event = counters[0].Event;
    EXPECT_EQ(counters[0].Form, StandInBus::ThrowForm::Throw);
    const std::pair<uint32_t, uint64_t> expected[] = {{1643, 3}, {1644, 2}, {1645, 1},
                                                      {1646, 1}, {1647, 2}, {1648, 1},
                                                      {1649, 1}, {1650, 0}, {1640, 86400}};
    for (auto [field, value] : expected) {
        EXPECT_EQ(ScalarField<uint64_t>(event, field), value) << field;
    }
}

TEST_F(TelemetrySourceTest, Event294SetsTheIntervalOfTheNextReArm)
{
    Counters(0, 0);
    ASSERT_EQ(m_Source->Start(), STATUS_SUCCESS);
    ASSERT_TRUE(RunsAfter(0, 1));
    // Five minutes: the run now armed still comes a day later, the one after it five minutes on.
    EXPECT_TRUE(Deliver(m_Link->Bus, m_Source, IntervalEvent(), 300).empty());
    ASSERT_TRUE(RunsAfter(DAY_MS, 2));
    ASSERT_TRUE(RunsAfter(299000, 2));
    ASSERT_TRUE(RunsAfter(1000, 3));
    EXPECT_EQ(ScalarField<uint64_t>(ThrownOf(EVENT_ID_TELEMETRY_COUNTERS).back().Event, 1640), 300u);
    // 0 is refused; more than 4,294,967 seconds is cut to that.
    Deliver(m_Link->Bus, m_Source, IntervalEvent(), 0);
    EXPECT_TRUE(Logged("Refused a telemetry interval of 0 seconds"));
    ASSERT_TRUE(RunsAfter(300000, 4));
    Deliver(m_Link->Bus, m_Source, IntervalEvent(), 5000000);
    ASSERT_TRUE(RunsAfter(300000, 5));
    ASSERT_TRUE(RunsAfter(4294966000, 5));
    ASSERT_TRUE(RunsAfter(1000, 6));
    // Any other event is refused.
    Deliver(m_Link->Bus, m_Source, PopulatedEvent(&m_Link->Bus, 0x308002E2, EventFields().data()), 5);
    EXPECT_TRUE(Logged("Invalid event to TelemetrySource: 308002e2"));
}

TEST_F(TelemetrySourceTest, ARunThatCannotReadTheCountsThrowsNothingAndTheNextOneComes)
{
    // No module loaded.
    m_Proc->Remove("syscalls");
    ASSERT_EQ(m_Source->Start(), STATUS_SUCCESS);
    ASSERT_TRUE(RunsAfter(0, 0));
    EXPECT_TRUE(Written("Couldn't open syscall count: STATUS=0xC0000034"));
    EXPECT_TRUE(Written("Could not fetch syscall counts: STATUS=0xC0000034"));
    ClearTraceLog();
    ASSERT_TRUE(RunsAfter(DAY_MS, 0));
    EXPECT_TRUE(Written("Couldn't open syscall count: STATUS=0xC0000034"));

    // A negative count: reported to the error manager, and the run's counts are lost.
    m_Proc->WriteFile("syscalls", "connect:-5\n");
    ASSERT_TRUE(RunsAfter(DAY_MS, 0));
    EXPECT_TRUE(Written("Counter 0 is < 0: -5"));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (m_Link->Errors.Reports().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    std::vector<ReportedError> reports = m_Link->Errors.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Facility, 1094u);
    EXPECT_EQ(reports[0].Status, STATUS_QV_SOURCE_FAILURE);
    EXPECT_EQ(reports[0].Line, 652u);
    EXPECT_EQ(reports[0].Parameter1, 0xC0000102u);

    // Good again: the first good run counts as the first.
    Counters(1, 0);
    ASSERT_TRUE(RunsAfter(DAY_MS, 1));
    EXPECT_TRUE(ThrownOf(EVENT_ID_TELEMETRY_COUNTERS).empty());
    EXPECT_TRUE(m_Link->Bus.ThrownIds() == std::vector<uint32_t>{EVENT_ID_TELEMETRY_STATS});
}

TEST_F(TelemetrySourceTest, ARunThatCannotReArmEndsTheCollection)
{
    Counters(1, 0);
    // So near the clock's end that a day more does not fit.
    m_Clock.Set(UINT64_MAX - 1000);
    ASSERT_EQ(m_Source->Start(), STATUS_SUCCESS);
    ASSERT_TRUE(RunsAfter(0, 0));
    EXPECT_TRUE(Written("Cannot activate work item in callback: STATUS=0xC0000095"));
}

TEST_F(TelemetrySourceTest, EventsTheConfigurationDoesNotRouteAreNotMade)
{
    m_Link->Bus.NotRouted = {EVENT_ID_TELEMETRY_STATS, EVENT_ID_TELEMETRY_COUNTERS};
    Counters(1, 0);
    ASSERT_EQ(m_Source->Start(), STATUS_SUCCESS);
    m_Queue->WakeTimer();
    std::this_thread::sleep_for(100ms);
    m_Source->Stop();
    EXPECT_TRUE(m_Link->Bus.ThrownSoFar().empty());
}

TEST_F(TelemetrySourceTest, KeepsTheFirstUidState)
{
    IReceiveInterface *receiver = nullptr;
    ASSERT_EQ(m_Source->QueryInterface(IID_IReceiveInterface, reinterpret_cast<void **>(&receiver)),
              STATUS_SUCCESS);
    EXPECT_EQ(receiver->ReceiveInterface(CLSID_Uid, IID_UidState, &m_Link->Uid), STATUS_SUCCESS);
    EXPECT_EQ(receiver->ReceiveInterface(CLSID_Uid, IID_UidState, &m_Link->Uid), STATUS_SUCCESS);
    FakeUidState other;
    EXPECT_EQ(receiver->ReceiveInterface(CLSID_Uid, IID_UidState, &other), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Got new UidState interface and don't know what to do"));
    EXPECT_EQ(receiver->ReceiveInterface(CLSID_TagSet, IID_UidState, &other), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Bad class / interface ID in ReceiveInterface: 0000040d 000007d0"));
    receiver->Release();
}

} // namespace
