// The error event: what the 0x02 action throws, on which thread, and how a report made from inside
// an error event's own throw is kept from recursing.
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include <gmock/gmock.h>

#include "ErrorManagerTestSupport.h"
#include "EventRecordSource.h"
#include "HostServices.h"
#include "ObjectLifetime.h"
#include "StandInBus.h"

namespace {

struct ThrownReport {
    uint32_t EventId;
    std::array<uint32_t, 4> Words;      // status, facility, file, line
    std::array<uint64_t, 3> Parameters; // 144 to 146
    long Thread;
    bool operator==(const ThrownReport &) const = default;
};

long ThisThread()
{
    return long(syscall(SYS_gettid));
}

ThrownReport Read(const StandInBus::Thrown &thrown)
{
    ThrownReport report{thrown.EventId, {}, {}, thrown.Thread};
    for (uint32_t i = 0; i < 4; i++) {
        std::memcpy(&report.Words[i], thrown.Event->GetFieldPointer(140 + i), sizeof(uint32_t));
    }
    for (uint32_t i = 0; i < 3; i++) {
        std::memcpy(&report.Parameters[i], thrown.Event->GetFieldPointer(144 + i), sizeof(uint64_t));
    }
    return report;
}

// The current bus of these tests: it keeps what is thrown, and a test acts from inside the throw
// (DuringThrow), as a receiver would.
StandInBus *g_CurrentBus = nullptr;

STATUS AnswerCurrentBus(ComponentContext *, uint32_t, void **object)
{
    g_CurrentBus->AddRef();
    *object = static_cast<IEventBus *>(g_CurrentBus);
    return STATUS_SUCCESS;
}

std::vector<uint8_t> ThrowOnAnyError()
{
    const std::array<uint32_t, 6> words = {1, 1, 0, 0, 3, 0x02};
    std::vector<uint8_t> blob(sizeof(words));
    std::memcpy(blob.data(), words.data(), blob.size());
    return blob;
}

class ErrorEventTest : public ErrorManagerTest {
protected:
    void SetUp() override
    {
        m_LiveAtStart = GetLiveObjectCount();
        ErrorManagerTest::SetUp();
        m_Bus.KeepThrows();
        g_CurrentBus = &m_Bus;
        InstallEventBusService(AnswerCurrentBus);
    }
    void TearDown() override
    {
        InstallEventBusService(nullptr);
        g_CurrentBus = nullptr;
        EXPECT_EQ(m_Bus.GetRefCount(), 1) << "a bus reference was not released";
        m_Bus.ReleaseThrown();
        ErrorManagerTest::TearDown();
        EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an event outlived its throw";
    }

    // The reports thrown so far once there are at least count of them (or after 10 s).
    std::vector<ThrownReport> WaitFor(size_t count)
    {
        m_Bus.WaitForThrows(count);
        std::vector<ThrownReport> reports;
        for (const StandInBus::Thrown &thrown : m_Bus.ThrownSoFar()) {
            reports.push_back(Read(thrown));
        }
        return reports;
    }

    StandInBus m_Bus{EventRecordTestSource()};
    int32_t m_LiveAtStart = 0;
};

TEST_F(ErrorEventTest, ThrowActionThrowsTheReportOnTheReportingThread)
{
    auto table = ThrowOnAnyError();
    ASSERT_EQ(m_Manager->SetConfiguration(table.data(), table.size()), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->ReportError(7, MakeStatus(0x80000005), 3, 99, 1, 2, 3), 0u); // a warning: no match
    EXPECT_EQ(m_Manager->ReportError(7, STATUS_UNSUCCESSFUL, 3, 99, 0x1111, 1ull << 40, ~0ull), 0x02u);
    EXPECT_EQ(WaitFor(1),
              (std::vector<ThrownReport>{
                  {0x308000EF, {0xC0000001, 7, 3, 99}, {0x1111, 1ull << 40, ~0ull}, ThisThread()}}));
}

TEST_F(ErrorEventTest, WithoutACurrentBusTheEventIsDroppedAndReleased)
{
    InstallEventBusService(nullptr);
    SendErrorEvent(7, STATUS_UNSUCCESSFUL, 3, 99, 0, 0, 0);
    EXPECT_THAT(m_Trace.Text(), ::testing::HasSubstr("Cannot get current event bus: STATUS=0xE003000D"));
}

TEST_F(ErrorEventTest, AReportFromInsideTheErrorThrowIsQueuedOnceAndNotThrownAgain)
{
    // Every receiver of the error event fails and reports again: without a guard each report
    // would throw and report once more on the same thread, without end.
    IErrorManager *manager = nullptr;
    ASSERT_EQ(CreateErrorManager(&manager), STATUS_SUCCESS);
    auto table = ThrowOnAnyError();
    ASSERT_EQ(manager->SetConfiguration(table.data(), table.size()), STATUS_SUCCESS);
    m_Bus.DuringThrow = [manager](IEvent *) { manager->ReportError(8, STATUS_UNSUCCESSFUL, 4, 10, 0, 0, 0); };

    EXPECT_EQ(manager->ReportError(7, STATUS_UNSUCCESSFUL, 3, 99, 0, 0, 0), 0x02u);
    std::vector<ThrownReport> thrown = WaitFor(2);
    ASSERT_EQ(thrown.size(), 2u);
    EXPECT_EQ(thrown[0].Words, (std::array<uint32_t, 4>{0xC0000001, 7, 3, 99}));
    EXPECT_EQ(thrown[0].Thread, ThisThread());
    // The nested report's event went through the queue's worker; the report made inside that
    // throw was dropped.
    EXPECT_EQ(thrown[1].Words, (std::array<uint32_t, 4>{0xC0000001, 8, 4, 10}));
    EXPECT_NE(thrown[1].Thread, ThisThread());
    DestroyErrorManager();
    EXPECT_EQ(WaitFor(0).size(), 2u);
    EXPECT_THAT(m_Trace.Text(),
                ::testing::HasSubstr("Error event for status 0xc0000001 dropped: raised while "
                                     "an error event is thrown"));
}

TEST_F(ErrorEventTest, EventsStillQueuedAreThrownBeforeDestructionEnds)
{
    IErrorManager *manager = nullptr;
    ASSERT_EQ(CreateErrorManager(&manager), STATUS_SUCCESS);
    auto table = ThrowOnAnyError();
    ASSERT_EQ(manager->SetConfiguration(table.data(), table.size()), STATUS_SUCCESS);
    bool first = true;
    m_Bus.DuringThrow = [&](IEvent *) {
        if (std::exchange(first, false)) {
            for (uint32_t line = 1; line <= 3; line++) {
                manager->ReportError(8, STATUS_UNSUCCESSFUL, 4, line, 0, 0, 0);
            }
        }
    };
    manager->ReportError(7, STATUS_UNSUCCESSFUL, 3, 99, 0, 0, 0);
    DestroyErrorManager();
    std::vector<ThrownReport> thrown = WaitFor(0);
    ASSERT_EQ(thrown.size(), 4u);
    for (uint32_t line = 1; line <= 3; line++) {
        EXPECT_EQ(thrown[line].Words[3], line);
    }
}

} // namespace
