// End to end on the real bus: the readable correlator source compiled as the agent compiles its
// own, routes by handle name, the manager made from the class table, events thrown on the bus and
// the detection delivered to a receiver; the window's timer runs on a substituted clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ComponentFactory.h"
#include "Correlator.h"
#include "CorrelatorLimits.h"
#include "CorrelatorManager.h"
#include "CorrelatorSample.h"
#include "EventBus.h"
#include "EventTestSupport.h"
#include "HostServices.h"
#include "ObjectLifetime.h"
#include "PopulateEvent.h"
#include "QvCallbacks.h"
#include "RealBus.h"
#include "TagSet.h"
#include "Timer.h"

using namespace CorrelatorSample;

namespace {
// Two seconds; the expiry test moves the clock by four to be well past it.
constexpr uint32_t WINDOW_MILLISECONDS = 2000;
constexpr uint64_t SECOND = 10000000; // 100 ns units

// Start gets this table through TestModule. The manager comes from SingletonFactory because SetUp
// asks for it by class id and must reach the same object that receives the bus's events.
const ClassTableRow CLASSES[] = {
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_PopulateEvent, 0, PopulateEventFactory},
    {CLSID_TagSet, 0, TagSetFactory},
    {CLSID_CorrelatorManager, 0, SingletonFactory<CorrelatorManager>},
    {CLSID_TEST_RECEIVER, 0, PlainFactory<TestReceiver>},
    {CLSID_TEST_PASS_FILTER, 0, PlainFactory<PassFilter>},
};

// Atomic because the timer may read it from another thread. It is shared by all tests and never
// set back, so tests may only step it forward and rely on differences.
std::atomic<uint64_t> g_Now{1000 * SECOND};

class WriteAfterStartTest : public TraceLogTest {
protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        // Taken before the bus or any component exists, so that TearDown can compare against it
        // once they are gone.
        m_LiveAtStart = GetLiveObjectCount();
        ASSERT_EQ(InitializeCallbacks(), STATUS_SUCCESS);
        m_Hooks.Now = [](void *) { return g_Now.load(); };
        // The hooks are set before the configuration is built, so the manager made from it never
        // sees the real clock. The manager uses m_Hooks by address, which therefore has to outlast
        // it.
        CorrelatorManager::SetTimerHooks(&m_Hooks);
        ASSERT_EQ(m_Real.Start(TestModule<CLASSES>()), STATUS_SUCCESS);
        ASSERT_EQ(m_Real.Build(Source(WINDOW_MILLISECONDS)), STATUS_SUCCESS) << TraceLog();
        m_Real.Private()->CommitSingletons(true);
        ASSERT_EQ(m_Real.Activate(), STATUS_SUCCESS) << TraceLog();
        m_Real.Publish();
        // Delivered events are kept so that a test can read their fields after the throw has
        // returned.
        g_Deliveries.SetKeep(true);
        ASSERT_EQ(HostServices::CreateInstance(m_Real.Context(), CLSID_CorrelatorManager, IID_IObject,
                                               reinterpret_cast<void **>(&m_Object)),
                  STATUS_SUCCESS);
        m_Manager = dynamic_cast<CorrelatorManager *>(m_Object);
        ASSERT_NE(m_Manager, nullptr);
    }
    // The order matters: kept events and the manager reference go first, then the bus ends, and
    // only then are the hooks withdrawn and the live objects counted. Counting earlier would
    // report objects the fixture itself still holds.
    void TearDown() override
    {
        PoolTagCounts::Reset();
        g_Deliveries.Clear();
        g_Deliveries.SetKeep(false);
        // SetUp may have stopped at a failed assertion before the manager was obtained.
        if (m_Object != nullptr) {
            m_Object->Release();
        }
        EXPECT_EQ(m_Real.End(), 0);
        CorrelatorManager::SetTimerHooks(nullptr);
        EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
        UninitializeCallbacks();
        TraceLogTest::TearDown();
    }

    // Builds an event with a time stamp, a process id and, if given, a path, and throws it on the
    // bus. The kind of event decides which field ids carry the id and the path. A failed assertion
    // here leaves only this helper, not the calling test.
    void Throw(uint32_t eventId, uint64_t uid, const char16_t *path = nullptr)
    {
        uint64_t time = 1;
        // The field list holds addresses of time, uid and string, so these locals must live until
        // the event is populated.
        std::u16string text = path != nullptr ? path : u"";
        UNICODE_STRING string = Text(text);
        uint32_t pathField = eventId == E_CREATE_PROCESS ? F_IMAGE : F_FILE;
        uint32_t uidField = eventId == E_CRITICAL_FILE_WRITTEN ? F_WRITER : F_PROCESS;
        std::vector<FieldPair> fields = {FieldPair{F_STAMP, &time}, FieldPair{uidField, &uid}};
        if (path != nullptr) {
            fields.push_back(FieldPair{pathField, &string});
        }
        // The list is passed without a count, so this empty pair marks its end.
        fields.push_back(FieldPair{0, nullptr});
        IEvent *event = PopulatedEvent(m_Real.Bus(), eventId, fields.data());
        ASSERT_NE(event, nullptr);
        ASSERT_EQ(m_Real.Bus()->QVThrow(event), STATUS_SUCCESS);
    }

    // Asks the manager whether the container holds an instance under this one eight-byte key. The
    // status is not looked at: exists starts at 0, so a call that sets nothing reads as not
    // watched.
    bool Watched(uint64_t uid)
    {
        DispatchContext dispatch = {m_Real.Bus(), nullptr};
        CorrelatorKey keys[1] = {{0, &uid, sizeof(uid)}};
        uint8_t exists = 0;
        m_Manager->CorrelatorExists(&dispatch, CONTAINER_ID, 0, 1, keys, &exists);
        return exists == 1;
    }

    RealBus m_Real;
    TimerHooks m_Hooks;
    IObject *m_Object = nullptr;
    CorrelatorManager *m_Manager = nullptr;
    int32_t m_LiveAtStart = 0;
};

TEST_F(WriteAfterStartTest, AWriteSoonAfterAStartRaisesOneDetection)
{
    Throw(E_CREATE_PROCESS, 100, u"/usr/bin/evil");
    Throw(E_CRITICAL_FILE_WRITTEN, 200, u"/etc/passwd"); // never started: nothing
    Throw(E_CRITICAL_FILE_WRITTEN, 100, u"/etc/passwd");
    // Comparing the whole list proves both that the detection came and that the write by 200 added
    // none.
    ASSERT_EQ(g_Deliveries.Ids(), std::vector<uint32_t>{E_DETECTION}) << TraceLog();
    IEvent *detection = g_Deliveries.Kept()[0];
    // The detection joins both events: the file comes from the write, the image from the earlier
    // start.
    EXPECT_EQ(ScalarOf<uint64_t>(detection->GetFieldPointer(F_PROCESS)), 100u);
    EXPECT_EQ(TextOf(detection->GetFieldPointer(F_FILE)), u"/etc/passwd");
    EXPECT_EQ(TextOf(detection->GetFieldPointer(F_IMAGE)), u"/usr/bin/evil");
    EXPECT_EQ(ScalarOf<uint64_t>(detection->GetFieldPointer(F_COUNT)), 1u);
}

TEST_F(WriteAfterStartTest, ExitOrTheWindowEndsTheWatch)
{
    Throw(E_CREATE_PROCESS, 101, u"/usr/bin/a");
    Throw(E_CREATE_PROCESS, 102, u"/usr/bin/b");
    Throw(E_TERMINATE_PROCESS, 102);
    // An exit ends the watch within the throw itself, so no waiting is needed here.
    EXPECT_FALSE(Watched(102));
    // Makes sure that 101 is still watched, so that its later absence can only come from the
    // timer.
    ASSERT_TRUE(Watched(101));
    g_Now += 4 * SECOND;
    // The timer cannot notice that the substituted clock moved, so it is woken by hand.
    m_Manager->ExpiryTimer()->Wake();
    // Expiry runs on another thread, so the test polls, for at least 30 seconds at worst, and
    // stops as soon as the watch is gone.
    for (int attempt = 0; attempt < 30000 && Watched(101); attempt++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(Watched(101));
    Throw(E_CRITICAL_FILE_WRITTEN, 101, u"/etc/passwd");
    Throw(E_CRITICAL_FILE_WRITTEN, 102, u"/etc/passwd");
    EXPECT_TRUE(g_Deliveries.Ids().empty());
}
// A flood of starts that never follow up (a fork bomb of distinct UIDs) fills the container to its
// cap and no further: instances, pending timers and their keys stay where they were at the cap,
// every further start is refused and counted, and a process started before the flood is still
// watched and detected.
TEST_F(WriteAfterStartTest, AFloodOfStartsStopsAtTheCapAndALiveProcessIsStillDetected)
{
    const uint32_t tags[] = {POOL_TAG_INSTANCE, POOL_TAG_EXPIRATION, POOL_TAG_TIMER_KEY};
    // Watching starts before the first throw, so the counts include the live process. The clock
    // stands still in this test, so nothing expires during the flood.
    for (uint32_t tag : tags) {
        ASSERT_TRUE(PoolTagCounts::Watch(tag));
    }
    constexpr uint64_t LIVE_UID = 1;
    Throw(E_CREATE_PROCESS, LIVE_UID, u"/usr/bin/kept");
    uint64_t uid = LIVE_UID + 1;
    // UIDs 2 up to the cap join UID 1, which fills the container exactly; nothing may have been
    // refused yet.
    for (; uid <= CONTAINER_INSTANCE_CAP; uid++) {
        Throw(E_CREATE_PROCESS, uid, u"/usr/bin/forked");
    }
    int64_t atCap[3];
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(PoolTagCounts::Outstanding(tags[i]), CONTAINER_INSTANCE_CAP) << std::hex << tags[i];
        atCap[i] = PoolTagCounts::OutstandingBytes(tags[i]);
    }
    EXPECT_EQ(m_Manager->Limits().RefusedInstances.load(), 0u);
    constexpr uint64_t BEYOND = 20000;
    // The bound is fixed before uid moves, so this throws exactly 20000 further starts.
    for (uint64_t last = uid + BEYOND; uid < last; uid++) {
        Throw(E_CREATE_PROCESS, uid, u"/usr/bin/forked");
    }
    // Unchanged bytes show that nothing stayed behind, and a peak equal to the cap shows that a
    // refused start does not even briefly allocate beyond it.
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(PoolTagCounts::OutstandingBytes(tags[i]), atCap[i]) << std::hex << tags[i];
        EXPECT_EQ(PoolTagCounts::Peak(tags[i]), CONTAINER_INSTANCE_CAP) << std::hex << tags[i];
    }
    EXPECT_EQ(m_Manager->Limits().RefusedInstances.load(), BEYOND);
    // The loop ends one past the last UID thrown, so uid - 1 is the last refused start.
    EXPECT_FALSE(Watched(uid - 1));

    // UID 1 is the oldest instance; its detection shows that the full container refuses newcomers
    // rather than evicting old entries.
    Throw(E_CRITICAL_FILE_WRITTEN, LIVE_UID, u"/etc/shadow");
    ASSERT_EQ(g_Deliveries.Ids(), std::vector<uint32_t>{E_DETECTION}) << TraceLog();
    IEvent *detection = g_Deliveries.Kept()[0];
    EXPECT_EQ(ScalarOf<uint64_t>(detection->GetFieldPointer(F_PROCESS)), LIVE_UID);
    EXPECT_EQ(TextOf(detection->GetFieldPointer(F_IMAGE)), u"/usr/bin/kept");
}
} // namespace
