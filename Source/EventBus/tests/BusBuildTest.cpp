// Building a bus from a configuration, the failures that stop it, activation with its event
// sources, two-phase configuration of shared components, and the views the bus answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BusFixture.h"

namespace {
// Event A has one route item: the sync dispatch to r1 sits in the pass branch of filter "yes". The
// tests take both names from the fixture's defaults unless a case supplies its own "filters" or
// "receivers" list.
const char *SIMPLE_ROUTES = R"({"A": [{"filter": "yes", "pass": [{"sync": "r1"}]}]})";

class BusBuild : public BusFixture {};

TEST(DispatchPool, WorkersFollowTheProcessorCount)
{
    // The pairs straddle the steps: 11 processors still give 4 workers and 12 give 5, while 39
    // give 11 and 40 give 12. They fit processors / 4 + 2, rounded down and held between 4 and 12:
    // 39 / 4 is 9, plus 2 is 11, and 64 stays at 12.
    const std::pair<uint32_t, uint32_t> cases[] = {{1, 4},   {2, 4},   {11, 4}, {12, 5},
                                                   {39, 11}, {40, 12}, {64, 12}};
    for (auto [processors, workers] : cases) {
        EXPECT_EQ(DispatchPoolWorkers(processors), workers) << processors;
    }
}

TEST_F(BusBuild, FailuresStopTheBuildAndReleaseEverythingMade)
{
    // Extra is JSON laid over the default configuration. Lines need not be complete or in trace
    // order, because each is looked up on its own.
    struct Case {
        const char *Name;
        const char *Extra;
        STATUS Status;
        std::vector<std::string> Lines;
    };
    // Several cases put the failing entry behind one that can be made, so the release of finished
    // components is covered too. Ids given in decimal come back in hex: interface 2000 is expected
    // as 000007d0.
    const std::vector<Case> cases = {
        {"no dispatches",
         R"({"routes": {}})",
         STATUS_INVALID_PARAMETER,
         {"No dispatches present in config!", "Error from InitializeEventBus: STATUS=0xC000000D"}},
        {"a singleton class that cannot be made",
         R"({"singletons": [{"class": "Staged", "blockData": {"u32": 5}}, {"class": "Failing"},
                            {"class": "Restricted"}]})",
         STATUS_QV_INVALID_CONTENT,
         {"Couldn't instantiate 00000a09: STATUS=0xE0000002",
          "Couldn't initialize singletons: STATUS=0xE0000002",
          "Error from InitializeEventBus: STATUS=0xE0000002"}},
        {"a singleton whose staged configuration is refused",
         R"({"singletons": [{"class": "Staged", "blockData": {"u32": "0xBAD"}}]})",
         STATUS_QV_INVALID_CONTENT,
         {"PrepareSetConfiguration failed: STATUS=0xE0000002",
          "Couldn't configure component: a07 STATUS=0xE0000002"}},
        {"a configuration block for a component that takes none",
         R"({"singletons": [{"class": "Restricted", "blockData": {"u32": 1}}]})",
         STATUS_NOINTERFACE,
         {"Couldn't initialize singletons: STATUS=0xC00002B9"}},
        {"a restricted interface the class does not answer",
         R"({"restrictedInterfaces": [{"name": "Ping", "class": "Restricted", "interface": "0x7E570A01"},
                                      {"name": "Bad", "class": "Restricted", "interface": 2000}]})",
         STATUS_NOINTERFACE,
         {"Created component but couldn't query interface: 80000a08 000007d0 STATUS=0xC00002B9",
          "Couldn't create restricted interfaces: STATUS=0xC00002B9"}},
        {"a receiver with neither receiver interface",
         R"({"receivers": [{"name": "r1", "class": "Actor"}, {"name": "mute", "class": "Mute"}]})",
         STATUS_NOINTERFACE,
         {"Receiver 04000a0a missing intfs! STATUS=0xC00002B9",
          "Failed creating EventReceiver 04000a0a: STATUS=0xC00002B9",
          "InitializeEventReceivers failed: STATUS=0xC00002B9"}},
        {"a receiver that cannot be made",
         R"({"receivers": [{"name": "r1", "class": "Failing"}]})",
         STATUS_QV_INVALID_CONTENT,
         {"Couldn't create component: STATUS=0xE0000002",
          "Error instantiating CLID 00000a09 IFID 000003e8 ConfigSize 0: STATUS=0xE0000002",
          "Failed creating EventReceiver 00000a09: STATUS=0xE0000002"}},
        {"a filter class without IFilter",
         R"({"filters": [{"name": "yes", "class": "Actor"}]})",
         STATUS_NOINTERFACE,
         {"Couldn't init Filters: STATUS=0xC00002B9", "InitializeFilters failed: STATUS=0xC00002B9"}},
        {"a source that cannot be made",
         R"({"eventSources": [{"class": "Source"}, {"class": "Failing"}]})",
         STATUS_QV_INVALID_CONTENT,
         {"EventSource 00000a09 instantiation failed, releasing already-initialized sources: "
          "STATUS=0xE0000002",
          "InitializeEventSources failed: STATUS=0xE0000002"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        g_Recorder.Reset();
        Json routes = Json::parse(SIMPLE_ROUTES);
        // EXPECT rather than ASSERT, so that one wrong status does not keep the remaining cases
        // from running.
        EXPECT_EQ(Build(BusSource(routes, Json::parse(c.Extra))), c.Status);
        for (const std::string &line : c.Lines) {
            // Exactly one match is required: a failure reported twice is as wrong here as one not
            // reported.
            EXPECT_EQ(m_Trace->Count(line), 1u) << line << "\n" << m_Trace->Text();
        }
        // Retire comes before the count, so that what the fixture still holds of the failed build
        // is not taken for a leak. The baseline is the same for every case, so objects left behind
        // by one case also raise the count in those after it.
        Retire();
        EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart + 1)
            << "the failed bus left objects behind (the manager stays)";
        // A new trace starts the counts at zero. Without it, a line that two cases both produce
        // would count 2 in the second.
        m_Trace.emplace(TRACE_WARNING);
    }
}

// The singleton accepts its block and only then does the filter fail, so the build has a prepared
// configuration to take back.
TEST_F(BusBuild, AFailureAfterStagingAbortsTheStagedConfiguration)
{
    EXPECT_EQ(Build(BusSource(Json::parse(SIMPLE_ROUTES),
                              Json::parse(R"({"singletons": [{"class": "Staged", "blockData": {"u32": 7}}],
                                              "filters": [{"name": "yes", "class": "Failing"}]})"))),
              STATUS_QV_INVALID_CONTENT);
    // The whole call log is compared, so a commit, a second abort or a different order would fail
    // as well.
    EXPECT_EQ(g_Recorder.CallsSoFar(), (std::vector<std::string>{"prepare 7 bus", "abort"}));
}

TEST_F(BusBuild, StagedSingletonsCommitWithTheBusContext)
{
    ASSERT_EQ(
        Build(BusSource(Json::parse(SIMPLE_ROUTES),
                        Json::parse(R"({"singletons": [{"class": "Staged", "blockData": {"u32": 7}}]})"))),
        STATUS_SUCCESS);
    // The value 7 from the block is followed through both phases: prepared during the build, then
    // committed after the owner call.
    Private()->CommitSingletons(true);
    EXPECT_EQ(g_Recorder.CallsSoFar(), (std::vector<std::string>{"prepare 7 bus", "owner", "commit 7"}));
    Retire();
    // Still three entries: a committed configuration gets no abort at teardown, unlike the staged
    // one of a failed build.
    EXPECT_EQ(g_Recorder.CallsSoFar().size(), 3u) << "nothing is left to abort";
}

TEST_F(BusBuild, EmptyListsAreWarnedAbout)
{
    // The default configuration has a filter and a receiver but no event sources. That is worth a
    // warning at build and another at activation, yet both succeed.
    ASSERT_EQ(Build(BusSource(Json::parse(SIMPLE_ROUTES))), STATUS_SUCCESS);
    EXPECT_EQ(m_Trace->Count("InitializeEventSources with no sources"), 1u);
    EXPECT_EQ(m_Real.Activate(), STATUS_SUCCESS);
    EXPECT_EQ(m_Trace->Count("Activating EventBus with no EventSources"), 1u) << m_Trace->Text();
    EXPECT_EQ(m_Trace->Count("Activating EventBus with no EventReceivers"), 0u);
    EXPECT_EQ(m_Trace->Count("Activating EventBus with no Filters"), 0u);
}

// Two buses share one source, so its start and stop follow the first activation and the last
// deactivation, not each bus.
TEST_F(BusBuild, SourcesStartOnceAcrossBusesAndStopWithTheLast)
{
    Json extra = Json::parse(R"({"eventSources": [{"class": "Source"}]})");
    ASSERT_EQ(Build(BusSource(Json::parse(SIMPLE_ROUTES), extra)), STATUS_SUCCESS);
    EXPECT_EQ(Private()->Activate(), STATUS_SUCCESS);

    // A second bus over the same shared source.
    IEventBusPrivate *second = nullptr;
    // The second bus comes from the same manager, token and context as the first. The test owns
    // this reference and releases it at the end.
    ASSERT_EQ(m_Real.Manager()->CreateInstanceWithLicense(m_Real.Token(), m_Real.Context(), CLSID_EventBus,
                                                          IID_IEventBusPrivate,
                                                          reinterpret_cast<void **>(&second)),
              STATUS_SUCCESS);
    const ConfigRoot &root = m_Real.Root();
    ASSERT_EQ(second->InitializeEventBus(m_Real.Manager(), m_Real.Token(), m_Real.Context(), &root.Bus, 0,
                                         nullptr, &root.Manifest, m_Real.Blob()),
              STATUS_SUCCESS);
    EXPECT_EQ(second->Activate(), STATUS_SUCCESS);
    EXPECT_EQ(g_Recorder.CallsSoFar(), std::vector<std::string>{"start"});

    Private()->Deactivate();
    EXPECT_EQ(g_Recorder.CallsSoFar(), std::vector<std::string>{"start"});
    // Repeating the call on a bus that is no longer active logs the warning; the valid call before
    // it logs none, hence a count of 1.
    Private()->Deactivate();
    EXPECT_EQ(m_Trace->Count("Deactivate called when not active"), 1u);
    second->Deactivate();
    EXPECT_EQ(g_Recorder.CallsSoFar(), (std::vector<std::string>{"start", "stop"}));
    // A result of 0 shows that nothing else, such as the source, still holds a reference to the
    // second bus.
    EXPECT_EQ(second->Release(), 0);
}

TEST_F(BusBuild, AFailedSourceStartDoesNotStopActivationAndIsNotStopped)
{
    ASSERT_EQ(Build(BusSource(Json::parse(SIMPLE_ROUTES),
                              Json::parse(R"({"eventSources": [{"class": "Source"}]})"))),
              STATUS_SUCCESS);
    // Set after the build and before activation, so the bus is complete when its source refuses to
    // start.
    g_Recorder.SourceStartStatus = STATUS_QV_INVALID_CONTENT;
    EXPECT_EQ(m_Real.Activate(), STATUS_SUCCESS);
    EXPECT_EQ(m_Trace->Count("Failed to start EventSource: STATUS=0xE0000002"), 1u) << m_Trace->Text();
    EXPECT_EQ(m_Trace->Count("Error starting EventSource 0: STATUS=0xE0000002"), 1u);
    m_Real.Deactivate();
    // The attempt is logged even though it failed. No "stop" follows, because a source that did
    // not start must not be stopped.
    EXPECT_EQ(g_Recorder.CallsSoFar(), std::vector<std::string>{"start"});
}

TEST_F(BusBuild, ViewsAndStopState)
{
    ASSERT_EQ(Build(BusSource(Json::parse(SIMPLE_ROUTES))), STATUS_SUCCESS);
    for (uint32_t id : {IID_IObject, IID_IEventBus, IID_IEventBusStopState, IID_EventBusUnsupported,
                        IID_IEventBusPrivate}) {
        void *view = nullptr;
        EXPECT_EQ(Private()->QueryInterface(id, &view), STATUS_SUCCESS) << id;
        // Released through the private interface because view is an untyped pointer to a different
        // interface on each pass; this balances the reference the query added.
        static_cast<IEventBusPrivate *>(Private())->Release();
    }
    // Preset to a non-null value, so the null check below proves that the failed query cleared it.
    void *view = reinterpret_cast<void *>(1);
    EXPECT_EQ(Private()->QueryInterface(IID_IEvent, &view), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(view, nullptr);

    IEventBusUnsupported *unsupported = nullptr;
    ASSERT_EQ(QueryInterfaceAs(Private(), &unsupported), STATUS_SUCCESS);
    // Nonzero start values make the OR below meaningful: it is 0 only if all three outputs were
    // cleared.
    uint64_t outs[3] = {1, 2, 3};
    EXPECT_EQ(unsupported->QueryUnsupported(&outs[0], &outs[1], &outs[2]), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(outs[0] | outs[1] | outs[2], 0u);
    unsupported->Release();
    EXPECT_EQ(Bus()->ReservedOperation1(), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Bus()->ReservedOperation2(), STATUS_NOT_IMPLEMENTED);

    IEventBusStopState *stop = nullptr;
    ASSERT_EQ(QueryInterfaceAs(Private(), &stop), STATUS_SUCCESS);
    QvEvent *event = nullptr;
    ASSERT_EQ(stop->GetStopEvent(&event), STATUS_SUCCESS);
    EXPECT_EQ(stop->IsStopSignaled(), 0);
    // A zero timeout polls, so an unsignaled event answers STATUS_TIMEOUT at once instead of
    // blocking the test. The same event, obtained before the stop, must then see the signal.
    EXPECT_EQ(QvWaitForEvent(event, 0), STATUS_TIMEOUT);
    Private()->SignalBusStop();
    EXPECT_EQ(stop->IsStopSignaled(), 1);
    EXPECT_EQ(QvWaitForEvent(event, 0), STATUS_SUCCESS);
    stop->Release();
}
} // namespace
