/*
 * Drives the configuration manager through its public functions and the host service, with
 * configurations made from small sources and a test module that records what its components
 * receive. The fixture starts from a fresh component manager, and its teardown stops the manager
 * and checks that objects and configuration blobs are back to their starting counts. Tests judge a
 * switch by recorded deliveries, by the calls made on a shared component and by exact trace lines.
 * Later tests add threads, the loader, events sent to the manager and channel activation over a
 * private install root.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "ComponentFactory.h"
#include "ConfigValidate.h"
#include "ConfigurationManager.h"
#include "HostServices.h"
#include "IComponentManager.h"
#include "ManagerTestModule.h"
#include "PrivateInstallRoot.h"
#include "QvCallbacks.h"
#include "RegistryProvider.h"
#include "ReleaseVersion.h"
#include "Rtl.h"
#include "TraceLogCapture.h"

namespace {
using namespace std::chrono_literals;
// Fixed at compile time; it selects which outcome the channel-version report test expects.
constexpr bool kEarlierRelease = std::string_view(RELEASE_NUMBER_TEXT) == "8103";

// Has to match the trace text of the host service word for word, since the tests count whole
// messages.
constexpr const char *NO_BUS = "Current EventBus requested but none is active";

// Asks without a context, which yields the current bus with a reference that the caller must
// release. With no manager it returns null, and the request leaves one NO_BUS line in the trace.
IEventBus *CurrentBus()
{
    IEventBus *bus = nullptr;
    HostServices::GetEventBusByContext(nullptr, IID_IEventBus, reinterpret_cast<void **>(&bus));
    return bus;
}

// The current bus's address without keeping a reference.
IEventBus *CurrentBusAddress()
{
    // After this release the pointer is good only for comparing addresses, not for calls.
    IEventBus *bus = CurrentBus();
    if (bus != nullptr) {
        bus->Release();
    }
    return bus;
}

// Returns a view that carries its own reference, or null without a manager. The factory's
// reference is dropped only after the view has been asked for, so the object cannot go away in
// between.
template <class Interface> Interface *Manager()
{
    IObject *object = nullptr;
    if (QV_FAILED(ConfigurationManagerFactory(nullptr, &object))) {
        return nullptr;
    }
    Interface *view = nullptr;
    QueryInterfaceAs(object, &view);
    object->Release();
    return view;
}

// The g_Manager used here is the test module's recorder, not the manager under test. The caller
// gets a reference and must release it.
ISharedPeek *SharedComponent()
{
    ISharedPeek *peek = g_Manager.Shared;
    if (peek != nullptr) {
        peek->AddRef();
    }
    return peek;
}

// Filters a snapshot and keeps its order, so back() is the latest delivery of that event and the
// size counts deliveries over all buses since the last reset.
std::vector<MtDelivery> Of(uint32_t eventId)
{
    std::vector<MtDelivery> found;
    for (const MtDelivery &delivery : g_Manager.Snapshot()) {
        if (delivery.EventId == eventId) {
            found.push_back(delivery);
        }
    }
    return found;
}

// Polls every millisecond for up to 20 seconds. The condition is tested before the clock, so one
// that already holds succeeds at once.
bool WaitUntil(const std::function<bool()> &condition)
{
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class ConfigurationManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Trace.emplace(TRACE_INFO);
        // Taken before the component manager exists, so the comparison in TearDown, made after its
        // release, has the same starting point.
        m_LiveAtStart = GetLiveObjectCount();
        g_Manager.Reset();
        PoolTagCounts::Watch(CONFIG_BLOB_POOL_TAG);
        ASSERT_EQ(InitializeCallbacks(), STATUS_SUCCESS);
        ASSERT_EQ(CreateComponentManagerForModule(g_ManagerTestModule, &m_Components, &m_Token),
                  STATUS_SUCCESS);
    }

    void TearDown() override
    {
        // Harmless when the test has already stopped the manager or its start failed, because
        // stopping without a manager returns at once.
        FinalizeConfigurationManager();
        EXPECT_EQ(CurrentBus(), nullptr);
        // A count of 0 proves that the configuration manager gave back the reference it took in
        // Setup. This has to come before the live object check, which would otherwise count the
        // component manager.
        EXPECT_EQ(m_Components->Release(), 0);
        EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
        EXPECT_EQ(PoolTagCounts::Outstanding(CONFIG_BLOB_POOL_TAG), 0) << "a configuration blob leaked";
        PoolTagCounts::Reset();
        UninitializeCallbacks();
        SetEmbeddedSources({});
        m_Trace.reset();
    }

    STATUS Start(const std::vector<Json> &sources)
    {
        // The sources must be in place first, since the start reads its configuration straight
        // away. Later reads are expected to move on through the list, one source for each.
        SetEmbeddedSources(sources);
        return InitializeConfigurationManager(nullptr, m_Components, m_Token, {ReadTestConfig});
    }

    // Loads on the calling thread and returns only when the former bus has retired, so a test that
    // still holds that bus must call this from another thread.
    STATUS Load(const Json &source, const char16_t *location = nullptr)
    {
        IConfigurationManager *manager = Manager<IConfigurationManager>();
        EXPECT_NE(manager, nullptr);
        UNICODE_STRING name{};
        if (location != nullptr) {
            // The string only points at the caller's characters, which therefore have to last
            // until the load returns.
            RtlInitUnicodeString(&name, reinterpret_cast<const WCHAR *>(location));
        }
        STATUS status =
            manager->LoadNewConfiguration(MakeBlob(source), location != nullptr ? &name : nullptr);
        manager->Release();
        return status;
    }

    // Sees only the current capture. Tests that call m_Trace.emplace between cases start again
    // from zero.
    size_t Count(const std::string &message) { return m_Trace->Count(message); }

    std::optional<TraceLogCapture> m_Trace;
    int32_t m_LiveAtStart = 0;
    IComponentManager *m_Components = nullptr;
    ComponentToken m_Token = nullptr;
};

TEST_F(ConfigurationManagerTest, StartBuildsAndActivatesTheFirstBusAndStopRetiresIt)
{
    EXPECT_EQ(CurrentBus(), nullptr);
    // The lookup just above is the only one so far, hence exactly one line.
    EXPECT_EQ(Count(NO_BUS), 1u);

    ASSERT_EQ(Start({ManagerSource(1, 10)}), STATUS_SUCCESS) << m_Trace->Text();
    IEventBus *bus = CurrentBus();
    ASSERT_NE(bus, nullptr);

    // BusInitialization reaches the new bus before it is activated, then both loaded events.
    std::vector<MtDelivery> seen = g_Manager.Snapshot();
    // Three deliveries in a fixed order: the low half of the first id, 0x126, is initialization,
    // and the two loaded events follow with the name given to a configuration loaded without a
    // location.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].EventId, 0x30800126u);
    EXPECT_EQ(seen[1].EventId, 0x308000AAu);
    EXPECT_EQ(seen[2].EventId, 0x3080038Du);
    EXPECT_EQ(seen[1].Location, u"Zero");
    EXPECT_EQ(seen[2].Location, u"Zero");
    // A shared component is first asked to prepare, then gets its owner, then commits. The number
    // is the value from the source, here 10.
    EXPECT_EQ(g_Manager.Calls(), (std::vector<std::string>{"prepare 10", "owner", "commit 10"}));

    // No channel processor in this program: channel activation is skipped with a warning.
    EXPECT_EQ(Count("Couldn't create Vortel interface: STATUS=0xC00002B9"), 1u) << m_Trace->Text();
    EXPECT_EQ(Count("ActivateChannels error STATUS=0xC00002B9 - ignoring"), 1u);

    // Throwing hands the event over to the bus, so the test does not release it.
    ASSERT_EQ(bus->QVThrow(MakePing(bus, 5)), STATUS_SUCCESS);
    EXPECT_EQ(Of(EVENT_MT_PING).size(), 1u);
    bus->Release();

    IObject *object = nullptr;
    ASSERT_EQ(ConfigurationManagerFactory(nullptr, &object), STATUS_SUCCESS);
    void *view = nullptr;
    for (uint32_t id : {IID_IObject, IID_IActor, IID_IConfigurationManager, IID_ConfigurationManagerIdle}) {
        EXPECT_EQ(object->QueryInterface(id, &view), STATUS_SUCCESS) << id;
        object->Release(); // the view's reference (one count per object)
    }
    // A refused interface adds no reference, so only the factory's own is left to release.
    EXPECT_EQ(object->QueryInterface(IID_IEventBus, &view), STATUS_NOT_SUPPORTED);
    object->Release();

    FinalizeConfigurationManager();
    // The manager is stopped inside the test, so the lookups after it must find nothing. TearDown
    // then stops it a second time without effect.
    EXPECT_EQ(CurrentBus(), nullptr);
    EXPECT_EQ(ConfigurationManagerFactory(nullptr, &object), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Count("Bad refcount: 1"), 0u);
}

TEST_F(ConfigurationManagerTest, AFailedStartLeavesNothingBehind)
{
    struct Case {
        const char *Name;
        std::vector<Json> Sources;
        STATUS Status;
        std::vector<std::string> Lines;
    };
    // The two rows fail at different depths: the first when the configuration is read, before any
    // blob exists, and the second while the bus is being built, when a blob has to be freed.
    const std::vector<Case> cases = {
        {"no embedded configuration", {}, STATUS_QV_INVALID_CONTENT, {"Error reading config 1: e0000002"}},
        {"a shared component refuses its configuration",
         {ManagerSource(1, 0xBAD)},
         STATUS_QV_INVALID_CONTENT,
         {"Error initializing EventBus: STATUS=0xE0000002", "Error in CreateEventBus: STATUS=0xE0000002",
          "Freeing Configuration buffer because CreateEventBus returned STATUS=0xE0000002",
          "Error loading config 1: STATUS=0xE0000002"}},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.Name);
        // A new capture for each row, so a count of 1 means this row's own line.
        m_Trace.emplace(TRACE_INFO);
        // The second row also proves that the first cleaned up: a manager left published would
        // turn this start into STATUS_ADDRESS_ALREADY_EXISTS.
        EXPECT_EQ(Start(row.Sources), row.Status);
        for (const std::string &line : row.Lines) {
            EXPECT_EQ(Count(line), 1u) << line << "\n" << m_Trace->Text();
        }
        EXPECT_EQ(Count("Couldn't initialize ConfigurationManager: STATUS=0xE0000002"), 1u);
        EXPECT_EQ(CurrentBus(), nullptr);
        EXPECT_EQ(Manager<IConfigurationManager>(), nullptr);
        EXPECT_EQ(PoolTagCounts::Outstanding(CONFIG_BLOB_POOL_TAG), 0);
    }
}

TEST_F(ConfigurationManagerTest, ANewConfigurationReplacesTheBusAndCarriesSharedComponentsOver)
{
    ASSERT_EQ(Start({ManagerSource(1, 10)}), STATUS_SUCCESS) << m_Trace->Text();
    IEventBus *first = CurrentBusAddress();
    ASSERT_EQ(Load(ManagerSource(2, 20), u"/etc/tavrin/full.cfg"), STATUS_SUCCESS) << m_Trace->Text();
    IEventBus *second = CurrentBus();
    ASSERT_NE(second, nullptr);
    // The new bus is built while the old one is still alive, so the two addresses cannot be equal
    // by reuse.
    EXPECT_NE(second, first);

    std::vector<MtDelivery> loaded = Of(0x308000AA);
    // One event from the start and one from the load; index 1 is therefore the new bus.
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1].Generation, 2u);
    EXPECT_EQ(loaded[1].Location, u"/etc/tavrin/full.cfg");
    EXPECT_EQ(g_Manager.Calls(), (std::vector<std::string>{"prepare 10", "owner", "commit 10", "prepare 20",
                                                           "owner", "commit 20"}));
    ISharedPeek *shared = SharedComponent();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->Peek(), 20u);
    // The shared component belongs to the new bus now.
    IEventBus *owned = nullptr;
    // Looks the bus up through the component's own context, which must have moved from the first
    // configuration to the second.
    ASSERT_EQ(
        HostServices::GetEventBusByContext(shared->Owner(), IID_IEventBus, reinterpret_cast<void **>(&owned)),
        STATUS_SUCCESS);
    EXPECT_EQ(owned, second);
    owned->Release();
    shared->Release();

    // Only the new bus's blob is left.
    EXPECT_EQ(PoolTagCounts::Outstanding(CONFIG_BLOB_POOL_TAG), 1);
    ASSERT_EQ(second->QVThrow(MakePing(second, 1)), STATUS_SUCCESS);
    EXPECT_EQ(Of(EVENT_MT_PING).at(0).Generation, 2u);
    second->Release();
}

TEST_F(ConfigurationManagerTest, AComponentFailingInPrepareLeavesTheOldBusActive)
{
    ASSERT_EQ(Start({ManagerSource(1, 10)}), STATUS_SUCCESS) << m_Trace->Text();
    IEventBus *first = CurrentBusAddress();
    // The value 0xBAD makes the shared component refuse in prepare; it shows up as 2989 in the
    // recorded calls.
    EXPECT_EQ(Load(ManagerSource(2, 0xBAD)), STATUS_QV_INVALID_CONTENT);
    EXPECT_EQ(Count("Freeing Configuration buffer because CreateEventBus returned STATUS=0xE0000002"), 1u);

    EXPECT_EQ(CurrentBusAddress(), first);
    // Nothing follows "prepare 2989": neither owner nor commit ran, which is why the component
    // still reports 10 below.
    EXPECT_EQ(g_Manager.Calls(),
              (std::vector<std::string>{"prepare 10", "owner", "commit 10", "prepare 2989"}));
    ISharedPeek *shared = SharedComponent();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->Peek(), 10u);
    shared->Release();
    // The refused blob is already freed and only the one behind the active bus is left.
    EXPECT_EQ(PoolTagCounts::Outstanding(CONFIG_BLOB_POOL_TAG), 1);
    IEventBus *bus = CurrentBus();
    ASSERT_EQ(bus->QVThrow(MakePing(bus, 1)), STATUS_SUCCESS);
    bus->Release();
    EXPECT_EQ(Of(EVENT_MT_PING).at(0).Generation, 1u);
}

// The new bus's shared components were committed before its activation failed: its configuration
// stays alive (and its context finds the current bus) until a later bus commits them again.
TEST_F(ConfigurationManagerTest, ARolledBackActivationKeepsWhatSharedComponentsPointInto)
{
    ASSERT_EQ(Start({ManagerSource(1, 10)}), STATUS_SUCCESS) << m_Trace->Text();
    IEventBus *first = CurrentBusAddress();
    // Makes the activation step fail, which comes after the shared components were committed to
    // the new configuration.
    g_Manager.FailActivate = true;
    EXPECT_EQ(Load(ManagerSource(2, 20)), STATUS_QV_INVALID_CONTENT);
    EXPECT_EQ(Count("Activate returned STATUS=0xE0000002, rolling back"), 1u) << m_Trace->Text();
    EXPECT_EQ(Count("ActivateEventBus returned STATUS=0xE0000002"), 1u);
    EXPECT_EQ(CurrentBusAddress(), first);
    EXPECT_EQ(Of(0x308000AA).size(), 1u) << "no ConfigurationLoaded for the rolled-back bus";

    ISharedPeek *shared = SharedComponent();
    ASSERT_NE(shared, nullptr);
    // The component has the new value although the old bus is current again: a commit is not
    // undone by the roll-back.
    EXPECT_EQ(shared->Peek(), 20u);
    IEventBus *owned = nullptr;
    ASSERT_EQ(
        HostServices::GetEventBusByContext(shared->Owner(), IID_IEventBus, reinterpret_cast<void **>(&owned)),
        STATUS_SUCCESS);
    // The owner context came with the rolled-back bus, yet it leads to the first bus, so the
    // component can go on throwing events.
    EXPECT_EQ(owned, first);
    owned->Release();
    // One blob belongs to the active bus and the other is kept for the shared component.
    EXPECT_EQ(PoolTagCounts::Outstanding(CONFIG_BLOB_POOL_TAG), 2);

    g_Manager.FailActivate = false;
    ASSERT_EQ(Load(ManagerSource(3, 30)), STATUS_SUCCESS) << m_Trace->Text();
    EXPECT_EQ(shared->Peek(), 30u);
    // Committing to the third configuration gives up the kept blob, and the first bus retires with
    // its own, so 2 plus 1 new minus 2 leaves 1.
    EXPECT_EQ(PoolTagCounts::Outstanding(CONFIG_BLOB_POOL_TAG), 1);
    shared->Release();
}

// Every older bus is held by a user, so each switch waits in its old bus's retirement while the
// next load goes on; the fifth finds no free slot.
TEST_F(ConfigurationManagerTest, AFifthBusFindsNoRoomWhileFourAreAlive)
{
    ASSERT_EQ(Start({ManagerSource(1, 10)}), STATUS_SUCCESS) << m_Trace->Text();
    // The references in this list are what holds up the retirement of each older bus.
    std::vector<IEventBus *> held{CurrentBus()};
    std::vector<std::thread> loads;
    for (uint32_t generation = 2; generation <= 4; generation++) {
        // Each load blocks until its old bus is released, so it needs a thread of its own. The
        // generation is captured by value because the loop changes it while the thread runs.
        loads.emplace_back(
            [this, generation] { EXPECT_EQ(Load(ManagerSource(generation, 0)), STATUS_SUCCESS); });
        // The loaded event shows that this bus is up. Without the wait, the next CurrentBus could
        // return the former bus and the new one would not be held.
        ASSERT_TRUE(WaitUntil([&] { return Of(0x308000AA).size() == generation; }));
        held.push_back(CurrentBus());
    }
    // Generations 1 to 4 fill all four slots. This load fails before it has any old bus to retire,
    // so it can run on the test's own thread.
    EXPECT_EQ(Load(ManagerSource(5, 0)), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Count("No room in bus array!"), 1u);
    // The fifth bus is taken down without ever having been active, which leaves this line.
    EXPECT_EQ(Count("Deactivate called when not active"), 1u);
    EXPECT_EQ(CurrentBusAddress(), held.back());
    // Lets the three waiting retirements finish. It has to come before the joins, which would
    // otherwise never return.
    for (IEventBus *bus : held) {
        bus->Release();
    }
    for (std::thread &load : loads) {
        load.join();
    }
    EXPECT_EQ(CurrentBusAddress(), held.back());
    EXPECT_EQ(PoolTagCounts::Outstanding(CONFIG_BLOB_POOL_TAG), 1);
}

// Threads keep throwing on whatever bus is current while configurations switch: every accepted
// event reaches a receiver exactly once, always on a bus that its context can still find.
TEST_F(ConfigurationManagerTest, SwitchingWhileOtherThreadsThrow)
{
    ASSERT_EQ(Start({ManagerSource(1, 10)}), STATUS_SUCCESS) << m_Trace->Text();
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> nextSequence{1};
    std::atomic<uint32_t> accepted{0};
    std::vector<std::thread> throwers;
    for (int i = 0; i < 4; i++) {
        throwers.emplace_back([&] {
            while (!stop) {
                IEventBus *bus = CurrentBus();
                ASSERT_NE(bus, nullptr);
                // The bus can retire between the lookup and the throw, and the throw is then
                // refused. Its sequence number is used up all the same, so the checks below look
                // at counts and duplicates, not at gaps.
                if (QV_SUCCESS(bus->QVThrow(MakePing(bus, nextSequence++)))) {
                    accepted++;
                }
                bus->Release();
            }
        });
    }
    // Each configuration takes throws before the next replaces it, however slowly threads start.
    auto deliveredOn = [](uint32_t generation) {
        return WaitUntil([generation] {
            std::vector<MtDelivery> pings = Of(EVENT_MT_PING);
            // Searches from the newest delivery back, as the generation waited for is normally the
            // latest.
            return std::any_of(pings.rbegin(), pings.rend(), [generation](const MtDelivery &ping) {
                return ping.Generation == generation;
            });
        });
    };
    for (uint32_t generation = 2; generation <= 4; generation++) {
        // Before generation 2 is loaded, a ping on generation 1 must have arrived, and so on. A
        // load that came too early could leave a bus without a single ping.
        EXPECT_TRUE(deliveredOn(generation - 1)) << "generation " << generation - 1;
        EXPECT_EQ(Load(ManagerSource(generation, generation * 10)), STATUS_SUCCESS);
    }
    EXPECT_TRUE(deliveredOn(4));
    stop = true;
    for (std::thread &thrower : throwers) {
        thrower.join();
    }

    std::vector<MtDelivery> pings = Of(EVENT_MT_PING);
    // Compared only after all throwers have joined, when neither number can still grow.
    EXPECT_EQ(pings.size(), accepted.load());
    std::set<uint32_t> sequences;
    std::map<uint32_t, size_t> perGeneration;
    for (const MtDelivery &ping : pings) {
        EXPECT_TRUE(ping.BusReachable) << "delivered on a retired bus";
        // Inserting into a set fails for a number already there, which exposes a ping delivered on
        // two buses.
        EXPECT_TRUE(sequences.insert(ping.Sequence).second) << "delivered twice: " << ping.Sequence;
        perGeneration[ping.Generation]++;
    }
    // A generation without pings has no entry; the lookup then creates one with 0 and the check
    // fails.
    EXPECT_GT(perGeneration[1], 0u);
    EXPECT_GT(perGeneration[4], 0u);
}

TEST_F(ConfigurationManagerTest, TheLoaderLoadsTheLatestRequest)
{
    // The start uses the first source, so the two requests below read the second and the third.
    ASSERT_EQ(Start({ManagerSource(1, 10), ManagerSource(2, 20), ManagerSource(3, 30)}), STATUS_SUCCESS);
    UNICODE_STRING first = RtlConstantString(u"first");
    UNICODE_STRING second = RtlConstantString(u"second");
    ASSERT_EQ(LoadConfigurationFromFile(&first), STATUS_SUCCESS);
    ASSERT_EQ(LoadConfigurationFromFile(&second), STATUS_SUCCESS);
    // Waits for the name of the last event and not for a number of events, because the loader may
    // or may not have loaded the first request before the second replaced it. The start has
    // already recorded one event, so back() is valid.
    ASSERT_TRUE(WaitUntil([] {
        std::vector<MtDelivery> loaded = Of(0x308000AA);
        return loaded.back().Location == u"second";
    }));
    EXPECT_EQ(Of(0x308000AA).back().Generation, 3u);
    // One line for each request. Counting two with the size of the third source relies on the
    // second source compiling to the same size.
    EXPECT_EQ(Count("LoadNewConfigurationFromFile: setting NewConfig to be activated with size " +
                    std::to_string(CompileSample(ManagerSource(3, 30)).size())),
              2u);
    // At least one, as the loader takes one or both requests.
    EXPECT_TRUE(
        WaitUntil([this] { return Count("Couldn't save pathname of config: STATUS=0xC0000002") >= 1; }));
    // Whatever the loader did not take was freed: only the current bus's blob is left.
    ASSERT_TRUE(WaitUntil([] { return PoolTagCounts::Outstanding(CONFIG_BLOB_POOL_TAG) == 1; }));
}

TEST_F(ConfigurationManagerTest, ConfigurationModeSwitch)
{
    ASSERT_EQ(Start({ManagerSource(1, 10), ManagerSource(2, 20)}), STATUS_SUCCESS);
    struct Case {
        int64_t Location;
        int64_t Index;
        std::vector<std::string> Lines;
    };
    // A value of -1 leaves the field out of the event. The rows cover each missing field, a
    // location that cannot be switched to, an index other than 0 and an unknown location.
    const std::vector<Case> cases = {
        {-1, 0, {"ConfigLocation field not present", "Failure handling event 395: STATUS=0xC000000D"}},
        {2, -1, {"ConfigIndex field not present", "Failure handling event 395: STATUS=0xC000000D"}},
        {1, 0, {"Can't switch to embedded config", "Failure handling event 395: STATUS=0xC00000BB"}},
        {2, 1, {"Bad config index: 1", "Failure handling event 395: STATUS=0xC00000BB"}},
        {3, 0, {"Unknown config location: 3", "Failure handling event 395: STATUS=0xC000000D"}},
    };
    for (const Case &row : cases) {
        m_Trace.emplace(TRACE_INFO);
        IEventBus *bus = CurrentBus();
        // The event travels over the bus to the manager, and the lines are counted right after the
        // throw, so the handler must have run before it returns.
        bus->QVThrow(MakeModeSwitch(bus, row.Location, row.Index));
        bus->Release();
        for (const std::string &line : row.Lines) {
            EXPECT_EQ(Count(line), 1u) << line << "\n" << m_Trace->Text();
        }
    }
    // Still only the event from the start: no refused switch loaded anything.
    EXPECT_EQ(Of(0x308000AA).size(), 1u);

    // The full configuration has no file here: the embedded one is loaded again, without a name.
    IEventBus *bus = CurrentBus();
    bus->QVThrow(MakeModeSwitch(bus, 2, 0));
    bus->Release();
    // An accepted switch is only queued here and loaded by the loader thread, hence the wait.
    ASSERT_TRUE(WaitUntil([] { return Of(0x308000AA).size() == 2; })) << m_Trace->Text();
    // The second source was read, so the fallback takes a fresh copy and does not reuse the first
    // blob.
    EXPECT_EQ(Of(0x308000AA).back().Generation, 2u);
    EXPECT_EQ(Of(0x308000AA).back().Location, u"Zero");
    EXPECT_EQ(Count("Couldn't get config filename: STATUS=0xC0000034"), 1u);
    EXPECT_EQ(Count("Failed starting full config, try ConfigZero: STATUS=0xC0000034"), 1u);

    IActor *actor = Manager<IActor>();
    bus = CurrentBus();
    // Passed straight to the manager instead of being thrown, so the test keeps the event and
    // releases it itself.
    IEvent *ping = MakePing(bus, 1);
    DispatchContext dispatch{bus, nullptr};
    EXPECT_EQ(actor->ProcessEvent(&dispatch, ping, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Count("Bad event type: 1"), 1u);
    ping->Release();
    bus->Release();
    actor->Release();
}
// The channel-version report: the earlier release needs both fields and takes no further step;
// the current release does not take the event.
TEST_F(ConfigurationManagerTest, ChannelVersionReport)
{
    ASSERT_EQ(Start({ManagerSource(1, 10)}), STATUS_SUCCESS);
    struct Case {
        int64_t Channel;
        int64_t Version;
        STATUS Earlier;
        std::vector<std::string> EarlierLines;
    };
    // All four combinations of present and missing fields, where -1 again means missing. The
    // status and lines given are those of the earlier release.
    const std::vector<Case> cases = {
        {12, 3, STATUS_SUCCESS, {}},
        {-1,
         3,
         STATUS_UNSUCCESSFUL,
         {"Event missing required field!", "Failure handling event 465: STATUS=0xC0000001"}},
        {12,
         -1,
         STATUS_UNSUCCESSFUL,
         {"Event missing required field!", "Failure handling event 465: STATUS=0xC0000001"}},
        {-1,
         -1,
         STATUS_UNSUCCESSFUL,
         {"Event missing required field!", "Failure handling event 465: STATUS=0xC0000001"}},
    };
    IActor *actor = Manager<IActor>();
    for (const Case &row : cases) {
        m_Trace.emplace(TRACE_INFO);
        IEventBus *bus = CurrentBus();
        IEvent *report = MakeChannelVersionReport(bus, row.Channel, row.Version);
        DispatchContext dispatch{bus, nullptr};
        STATUS status = actor->ProcessEvent(&dispatch, report, 0);
        EXPECT_EQ(status, kEarlierRelease ? row.Earlier : STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Count("Bad event type: 465"), kEarlierRelease ? 0u : 1u);
        // Every failing row lists two lines, and one of them is this message: 2 / 2 expects one,
        // while the row without lines gives 0.
        EXPECT_EQ(Count("Event missing required field!"), kEarlierRelease ? row.EarlierLines.size() / 2 : 0u);
        for (const std::string &line : row.EarlierLines) {
            EXPECT_EQ(Count(line), kEarlierRelease ? 1u : 0u) << line << "\n" << m_Trace->Text();
        }
        report->Release();
        bus->Release();
    }
    actor->Release();
    // Routed through the bus, the report reaches the manager the same way.
    m_Trace.emplace(TRACE_INFO);
    // The status of the handler is not looked at on this path, so the trace line is the proof that
    // the report arrived.
    IEventBus *bus = CurrentBus();
    bus->QVThrow(MakeChannelVersionReport(bus, -1, 3));
    bus->Release();
    EXPECT_EQ(Count(kEarlierRelease ? "Event missing required field!" : "Bad event type: 465"), 1u)
        << m_Trace->Text();
}

// Adds a private install root to the base fixture, so these tests can open a registry store of
// their own.
class ChannelActivationTest : public ConfigurationManagerTest {
public:
    // The process enters the private root once, before the first test of the suite.
    static void SetUpTestSuite() { ASSERT_TRUE(PrivateMounts::EnterPrivateInstallRoot()); }

protected:
    void SetUp() override
    {
        // Emptied before every test, so none finds a registry file that an earlier one wrote.
        PrivateMounts::ClearPrivateInstallRoot();
        ConfigurationManagerTest::SetUp();
    }
    void TearDown() override
    {
        // The manager is stopped first and the store closed after it, so the store outlasts
        // everything the manager still has to do.
        ConfigurationManagerTest::TearDown();
        CloseRegistryStore();
    }
};

TEST_F(ChannelActivationTest, TheConfigurationsChannelsAreActivatedInOrderWhenItsBusComesUp)
{
    // The store must be open before the start, because the channels are activated while the first
    // bus comes up.
    ASSERT_EQ(OpenDefaultRegistryStore(), STATUS_SUCCESS);
    ASSERT_EQ(Start({ChannelSource({{12, 0}, {16, 5}, {20, 0}})}), STATUS_SUCCESS) << m_Trace->Text();
    // Each channel reports its versions: active 0, requested the configuration's minimum.
    EXPECT_EQ(Of(0x308001D1).size(), 3u);
    // Channel 16 is at version 0 and needs 5, so it is reported as too low. Channel 12 needs 0 and
    // has 0, which is enough and leaves no line.
    EXPECT_EQ(Count("Channel 16 version 0 / 5 (too low)"), 1u) << m_Trace->Text();
    EXPECT_EQ(Count("Channel 12 version 0 / 0 (too low)"), 0u);
}

TEST_F(ChannelActivationTest, AChannelThatCannotBeRequestedEndsTheListAndActivationGoesOn)
{
    // No Registry.bin is open: the first channel cannot be looked up.
    ASSERT_EQ(Start({ChannelSource({{12, 0}, {16, 5}})}), STATUS_SUCCESS) << m_Trace->Text();
    // The failure at channel 12 ends the list: channel 16 is never tried and no report is sent,
    // yet the start succeeds.
    EXPECT_EQ(Count("SetRequestedChannelVersion failed for 12: STATUS=0xC0000008"), 1u) << m_Trace->Text();
    EXPECT_EQ(Count("ActivateChannels error STATUS=0xC0000008 - ignoring"), 1u);
    EXPECT_EQ(Of(0x308001D1).size(), 0u);
    EXPECT_NE(CurrentBusAddress(), nullptr) << "the bus is active all the same";
}
} // namespace
