// A tag filter and a multi-filter deciding a route of the agent's own event bus: exec messages come
// from the fake kernel through the kernel port and the link's decoder, the CreateProcess events
// they yield pass the tag filter when the parent's record in the situational model holds tag 1,
// then the multi-filter when the command line holds "sh -c " (case folded), and reach the
// recorder on the pass branch only when both pass. Each filter is the real class with a count of
// its evaluations beside it: a throw evaluates the tag filter once and the multi-filter once when
// the tag filter passed, never again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "ComponentFactory.h"
#include "DynamicLibraries.h"
#include "EventBus.h"
#include "FilterEvents.h"
#include "KernelEventThrowers.h"
#include "KernelLinkTestSupport.h"
#include "KernelMessageDecoder.h"
#include "KernelMessageLog.h"
#include "KernelPort.h"
#include "MultiFilter.h"
#include "PopulateEvent.h"
#include "PrivateInstallRoot.h"
#include "QvCallbacks.h"
#include "RealBus.h"
#include "ResultSet.h"
#include "SMReceiver.h"
#include "SimpleStore.h"
#include "SituationalModel.h"
#include "TagFilter.h"
#include "TagSet.h"

namespace KernelLinkTest {
namespace {

constexpr uint32_t CLSID_BRANCH_RECORDER = 0x04000B03;
constexpr ULONG PASSED = 1, FAILED = 2;
constexpr uint16_t F_PROCESS = 6, F_PARENT = 10, F_TAGS = 337;
constexpr TagValue REQUIRED_TAG = 1, OTHER_TAG = 7;

// The real filter, counting its evaluations.
template <class Filter> class Counted : public Filter {
public:
    explicit Counted(ComponentContext *owner) : ObjectBase(owner), Filter(owner) {}
    uint8_t Evaluate(DispatchContext *dispatch, IEvent *event) override
    {
        Evaluations++;
        return Filter::Evaluate(dispatch, event);
    }
    static inline std::atomic<int> Evaluations{0};
};

// The route values of the events routed to it, in order.
class BranchRecorder : public Implements<IActor> {
public:
    explicit BranchRecorder(ComponentContext *owner) : ObjectBase(owner) {}
    STATUS ProcessEvent(DispatchContext *, IEvent *event, ULONG route) override
    {
        if (event->GetEventId() == EVENT_CREATE_PROCESS) {
            std::lock_guard<std::mutex> hold(Lock);
            Branches.push_back(route);
        }
        return STATUS_SUCCESS;
    }
    static inline std::mutex Lock;
    static inline std::vector<ULONG> Branches;
};

const ClassTableRow ROUTE_CLASSES[] = {
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_PopulateEvent, 0, PopulateEventFactory},
    {CLSID_SituationalModel, 0, SituationalModelFactory},
    {CLSID_SMReceiver, 0, SMReceiverFactory},
    {CLSID_ResultSet, 0, ResultSetFactory},
    {CLSID_TagSet, 0, TagSetFactory},
    {CLSID_PassFilter, 0, PassFilterFactory},
    {CLSID_TagFilter, 0, PlainFactory<Counted<TagFilter>>},
    {CLSID_MultiFilter, 0, PlainFactory<Counted<MultiFilter>>},
    {CLSID_BRANCH_RECORDER, 0, PlainFactory<BranchRecorder>},
};

// ConfigZero's fields and event types; a model with one collection of processes (index and tags),
// filled from the tags of TerminateProcess events, and query 1 giving a process's tags; the two
// filters as the agent's configuration carries them; CreateProcess routed through both.
Json RouteSource()
{
    Json source = ConfigZeroEventsSource();
    source["classes"] = Json::parse(R"({
      "EventBus": "0x000003EC", "PopulateEvent": "0x000003F9", "SituationalModel": "0x800003ED",
      "SMReceiver": "0x000003F3", "ResultSet": "0x000003F4", "TagSet": "0x0000040D",
      "PassFilter": "0x020003E9", "TagFilter": "0x02000409", "MultiFilter": "0x02000412", "Recorder": "0x04000B03"})");
    source["modules"] = Json::parse(R"([{"name": "tavrin-sensor", "kind": 1,
      "classes": ["EventBus", "PopulateEvent", "SituationalModel", "SMReceiver", "ResultSet", "TagSet",
                  "PassFilter", "TagFilter", "MultiFilter", "Recorder"]}])");
    source["restrictedInterfaces"] =
        Json::parse(R"([{"name": "SituationalModelQuery", "class": "SituationalModel", "interface": 2001}])");
    source["singletons"] = Json::parse(R"([{"class": "SituationalModel", "block": {
      "schema": {"stores": [{"id": "9c5e2f1a-6b3d-4e8f-a1c7-0d2b4f6e8a10", "flags": 1, "collections": [
        {"id": "9c5e2f1a-6b3d-4e8f-a1c7-0d2b4f6e8a20", "attributes": [
          {"id": "9c5e2f1a-6b3d-4e8f-a1c7-0d2b4f6e8a30", "dataType": "0x0002", "flags": 1},
          {"id": "00000000-0000-0000-ffff-000000000001", "dataType": "0x8817", "flags": "0x20"}]}]}]},
      "dispositions": [{"records": [
        {"key": {"collection": "9c5e2f1a-6b3d-4e8f-a1c7-0d2b4f6e8a20", "kind": 2, "value": {"field": 6}},
         "type": 1,
         "fields": [{"field": 337, "attribute": "00000000-0000-0000-ffff-000000000001", "operation": 6}]}]}],
      "queries": [{"id": 1, "parameterCount": 1,
        "chain": [{"collection": "9c5e2f1a-6b3d-4e8f-a1c7-0d2b4f6e8a20", "kind": 1, "value": {"index": 0}}],
        "columns": ["00000000-0000-0000-ffff-000000000001"]}],
      "uidDispositions": []}}])");
    source["receivers"] = Json::parse(R"([{"name": "SMReceiver", "class": "SMReceiver"},
                                          {"name": "recorder", "class": "Recorder"}])");
    source["filters"] = Json::parse(R"([
      {"name": "pass", "class": "PassFilter"},
      {"name": "parentTagged", "class": "TagFilter", "push": ["SituationalModelQuery"],
       "block": {"operands": [{"query": 1, "values": {"entries": [{"type": 1, "value": {"u16": 10}}]}},
                              {"operation": 2, "values": {"entries": [{"type": 3, "value": {"u64": 1}}]}}]}},
      {"name": "shellCommandLine", "class": "MultiFilter", "push": ["SituationalModelQuery"],
       "block": {"operation": 10,
                 "values": [{"source": 1, "fieldType": 40966, "record": {"length": 0, "field": 14}},
                            {"source": 2, "fieldType": 40966, "record": {"value": {"utf16": "sh -c "}}}]}}])");
    source["routes"] = Json::parse(R"({
      "CreateProcess": [{"filter": "parentTagged",
        "pass": [{"filter": "shellCommandLine", "pass": [{"sync": "recorder", "value": 1}],
                  "fail": [{"sync": "recorder", "value": 2}]}],
        "fail": [{"sync": "recorder", "value": 2}]}],
      "TerminateProcess": [{"filter": "pass", "pass": [{"sync": "SMReceiver", "value": 0}]}]})");
    return MergeSources({source, LayoutSource()});
}

class FilterRouteTest : public TraceLogTest {
protected:
    static void SetUpTestSuite()
    {
        TraceLogTest::SetUpTestSuite();
        ASSERT_EQ(DlopenLibnl(), STATUS_SUCCESS);
    }

    void SetUp() override
    {
        TraceLogTest::SetUp();
        // The model keeps its unique ids in the settings store.
        if (!PrivateMounts::EnterPrivateInstallRoot()) {
            GTEST_SKIP() << "needs root for a private mount namespace";
        }
        PrivateMounts::ClearPrivateInstallRoot();
        ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
        m_LiveAtStart = GetLiveObjectCount();
        ASSERT_EQ(InitializeCallbacks(), STATUS_SUCCESS);
        ASSERT_EQ(m_Real.Start(TestModule<ROUTE_CLASSES>()), STATUS_SUCCESS);
        ASSERT_EQ(m_Real.Prepare(CompileSample(RouteSource())), STATUS_SUCCESS) << TraceLog();
        m_Real.Publish();
        ASSERT_EQ(m_Real.Initialize(), STATUS_SUCCESS) << TraceLog();
        m_Real.Private()->CommitSingletons(true);
        m_Real.Private()->MarkCurrent();
        ASSERT_EQ(m_Real.Activate(), STATUS_SUCCESS) << TraceLog();
        m_Kernel.ScriptSocket({FamilyReply(), RegistrationReply()});
        ASSERT_EQ(QvPortOpen(&m_Port, 1, 0, 0, 0), STATUS_SUCCESS) << TraceLog();
    }
    void TearDown() override
    {
        if (m_Port != QV_PORT_CLOSED) {
            EXPECT_EQ(QvPortClose(m_Port), STATUS_SUCCESS);
        }
        if (m_Real.Manager() != nullptr) {
            EXPECT_EQ(m_Real.End(), 0);
        }
        if (!IsSkipped()) {
            EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
            UninitializeCallbacks();
            CloseSimpleStore();
        }
        TraceLogTest::TearDown();
    }

    // A process record under the parent's unique id holding the tags, as the model's receiver
    // stores it from a TerminateProcess event.
    void StoreParent(uint64_t parentUid, const TagList &tags)
    {
        const uint64_t time = 1, process = 2, thread = 3;
        const uint32_t exitCode = 0;
        ITagCollection *collection = NewCollection(tags);
        auto fields = EventFields(1, &time, 2, &process, 3, &thread, F_PROCESS, &parentUid, 44, &exitCode,
                                  F_TAGS, &collection);
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(HostServices::CreateInstance(m_Real.Context(), CLSID_PopulateEvent, IID_IPopulateEvent,
                                               reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->FastPopulate(EVENT_TERMINATE_PROCESS, m_Real.Bus(), &event, fields.data()),
                  STATUS_SUCCESS)
            << TraceLog();
        populate->Release();
        collection->Release();
        if (event != nullptr) {
            m_Real.Bus()->QVThrow(event);
        }
    }

    // Delivers the exec through the fake kernel and the port, and dispatches it as the link's
    // worker does.
    void Exec(const ExecPayload &exec)
    {
        m_Kernel.Deliver(MessageFrame(exec.Build()));
        QvKernelMessage message = {0, 0, nullptr};
        uint64_t messageId = 0;
        ASSERT_EQ(QvPortReceiveMessage(m_Port, 60000, &message, &messageId), STATUS_SUCCESS) << TraceLog();
        // The exec's other events have no route here: an informational status.
        STATUS status = DeserializeAndDispatchKernelMessage(&message, &m_Log, &m_Uid);
        EXPECT_TRUE(QV_SUCCESS(status)) << std::hex << status << TraceLog();
        QvPortFreeMessage(m_Port, &message);
    }

    RealBus m_Real;
    FakeKernel m_Kernel;
    FakeUidState m_Uid;
    KernelMessageLog m_Log;
    int m_Port = QV_PORT_CLOSED;
    int32_t m_LiveAtStart = 0;
};

struct RouteCase {
    const char *Name;
    std::optional<TagList> ParentTags; // none: the parent has no record
    const char *CommandLine;
    ULONG Branch;
};

TEST_F(FilterRouteTest, CreateProcessPassesOnlyWhenTheParentIsTaggedAndTheCommandLineMatches)
{
    const RouteCase cases[] = {
        {"tagged, shell command", TagList{REQUIRED_TAG, OTHER_TAG}, "/bin/sh -c id", PASSED},
        {"tagged, shell command in other case", TagList{REQUIRED_TAG}, "/bin/SH -C id", PASSED},
        {"tagged, other command", TagList{REQUIRED_TAG}, "true --version", FAILED},
        {"tagged otherwise, shell command", TagList{OTHER_TAG}, "/bin/sh -c id", FAILED},
        {"untagged, shell command", TagList{}, "/bin/sh -c id", FAILED},
        {"no parent record, shell command", std::nullopt, "/bin/sh -c id", FAILED},
        {"untagged, other command", TagList{OTHER_TAG}, "ls -l", FAILED},
    };
    uint32_t parentExecId = 100;
    for (const RouteCase &test : cases) {
        SCOPED_TRACE(test.Name);
        ExecPayload exec;
        exec.Header.ParentExecId = ++parentExecId;
        exec.Header.ExecId = parentExecId + 1000;
        exec.Arguments = test.CommandLine;
        if (test.ParentTags) {
            StoreParent(FakeUid(F_PARENT, parentExecId), *test.ParentTags);
        }
        Counted<TagFilter>::Evaluations = 0;
        Counted<MultiFilter>::Evaluations = 0;
        BranchRecorder::Branches.clear();
        Exec(exec);
        EXPECT_EQ(BranchRecorder::Branches, std::vector<ULONG>{test.Branch});
        const bool tagged = test.ParentTags && std::ranges::count(*test.ParentTags, REQUIRED_TAG) != 0;
        EXPECT_EQ(Counted<TagFilter>::Evaluations, 1);
        EXPECT_EQ(Counted<MultiFilter>::Evaluations, tagged ? 1 : 0);
    }
}

} // namespace
} // namespace KernelLinkTest
