// The work-queue test component over the agent's own class table: requests made as the cloud
// makes them, replies taken from a stand-in current bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ComponentManager.h"
#include "HostServices.h"
#include "IComponentManager.h"
#include "IEvent.h"
#include "StandInBus.h"
#include "TraceLogCapture.h"
#include "WorkQueueTest.h"

namespace {

// Has to match the id of the Request event in RequestSource.
constexpr uint32_t EVENT_ID_REQUEST = 0x308003D1;

Json RequestSource()
{
    return Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {"Actor": "0x040003EE", "Filter": "0x020003E9", "WorkQueueTest": "0x00000433",
              "WorkQueue": "0x00000431", "PopulateEvent": "0x000003F9"},
  "modules": [{"name": "tavrin-sensor", "kind": 1,
               "classes": ["Actor", "Filter", "WorkQueueTest", "WorkQueue", "PopulateEvent"]}],
  "receivers": [{"name": "test", "class": "Actor"}],
  "filters": [{"name": "pass", "class": "Filter"}],
  "fields": [
    {"id": 4, "name": "Status", "type": "0x0008"},
    {"id": 5, "name": "Command", "type": "0x0008"},
    {"id": 37, "name": "Count", "type": "0x0008"},
    {"id": 47, "name": "Id", "type": "0x0008"},
    {"id": 134, "name": "RequestId", "type": "0x0002"},
    {"id": 144, "name": "Handle", "type": "0x0002"},
    {"id": 298, "name": "Kind", "type": "0x0008"},
    {"id": 593, "name": "Delay", "type": "0x0008"}
  ],
  "events": [
    {"id": "0x308003D1", "name": "Request",
     "fields": [{"id": 5}, {"id": 37, "flags": 1}, {"id": 298, "flags": 1}, {"id": 144, "flags": 1},
                {"id": 47, "flags": 1}, {"id": 593, "flags": 1}, {"id": 134, "flags": 1}]},
    {"id": "0x308003D2", "name": "Reply", "fields": [{"id": 5}, {"id": 4}, {"id": 134}, {"id": 144}]}
  ],
  "routes": {"Request": [{"filter": "pass", "pass": [{"sync": "test"}]}]}
})json");
}

// The defaulted comparison lets the tests check whole sequences of replies at once.
struct Reply {
    uint32_t Command;
    uint32_t Status;
    uint64_t RequestId;
    uint64_t ListHandle;
    bool operator==(const Reply &) const = default;
};

// The event must carry the field, and T must not be wider than it, because sizeof(T) bytes are
// copied.
template <class T> T Field(IEvent *event, uint32_t fieldId)
{
    T value{};
    std::memcpy(&value, event->GetFieldPointer(fieldId), sizeof(value));
    return value;
}

Reply Read(IEvent *event)
{
    return Reply{Field<uint32_t>(event, 5), Field<uint32_t>(event, 4), Field<uint64_t>(event, 134),
                 Field<uint64_t>(event, 144)};
}

// AnswerBus is a plain function without access to the fixture, so it finds the bus here. Set only
// between SetUp and TearDown.
StandInBus *g_Bus = nullptr;

STATUS AnswerBus(ComponentContext *, uint32_t, void **object)
{
    // The component releases the bus after each reply, so each request for it has to add a
    // reference.
    g_Bus->AddRef();
    *object = static_cast<IEventBus *>(g_Bus);
    return STATUS_SUCCESS;
}

// A zero ListHandle, Kind or Count leaves the field out of the event; the other fields are sent
// even when zero. This is how the tests produce requests with missing fields.
struct RequestFields {
    uint32_t Command;
    uint64_t ListHandle = 0;
    uint32_t Kind = 0;
    uint32_t Count = 0; // 0: not sent
    uint32_t FirstIndex = 0;
    uint32_t DelayMs = 0;
    uint64_t RequestId = 0;
};

class WorkQueueTestComponent : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Thrown events have to be kept, since WaitFor reads them later and more than once;
        // TearDown releases them.
        m_Bus.KeepThrows();
        g_Bus = &m_Bus;
        // Installed before the component exists, because every reply asks for the current bus.
        InstallEventBusService(AnswerBus);
        ASSERT_EQ(CreateComponentManager(&m_Manager, &m_Token), STATUS_SUCCESS);
        ASSERT_EQ(m_Manager->InitializeComponents(&m_Config.Root(), &m_Context), STATUS_SUCCESS)
            << m_Trace.Text();
        ASSERT_EQ(m_Manager->CreateInstanceWithLicense(m_Token, m_Context, CLSID_WorkQueueTest,
                                                       IID_IEventConsumer,
                                                       reinterpret_cast<void **>(&m_Component)),
                  STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // The component goes first: its destructor frees the lists and waits for running routines,
        // so no reply can be thrown once the bus is being cleared. A count of 0 shows that nothing
        // else still holds the component.
        if (m_Component != nullptr) {
            EXPECT_EQ(m_Component->Release(), 0);
        }
        m_Bus.ReleaseThrown();
        if (m_Context != nullptr) {
            m_Manager->UninitializeComponents(m_Context);
        }
        if (m_Manager != nullptr) {
            EXPECT_EQ(m_Manager->Release(), 0);
        }
        // Removed before g_Bus is cleared, so AnswerBus is not reached with a null bus.
        InstallEventBusService(nullptr);
        g_Bus = nullptr;
    }

    // Sends one request; the status the component returns.
    STATUS Send(const RequestFields &request)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Manager->CreateInstanceWithLicense(m_Token, m_Context, CLSID_PopulateEvent,
                                                       IID_IPopulateEvent,
                                                       reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        EXPECT_EQ(populate->SetEventType(EVENT_ID_REQUEST, &m_Bus), STATUS_SUCCESS);
        populate->SetFieldData(WQT_FIELD_COMMAND, &request.Command);
        // A null pointer stands for a field that is not sent.
        populate->SetFieldData(WQT_FIELD_LIST_HANDLE,
                               request.ListHandle != 0 ? &request.ListHandle : nullptr);
        populate->SetFieldData(WQT_FIELD_ROUTINE_KIND, request.Kind != 0 ? &request.Kind : nullptr);
        populate->SetFieldData(WQT_FIELD_ITEM_COUNT, request.Count != 0 ? &request.Count : nullptr);
        populate->SetFieldData(WQT_FIELD_FIRST_INDEX, &request.FirstIndex);
        populate->SetFieldData(WQT_FIELD_DELAY_MS, &request.DelayMs);
        populate->SetFieldData(WQT_FIELD_REQUEST_ID, &request.RequestId);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->EventCompleted(&event), STATUS_SUCCESS);
        populate->Release();
        uint8_t scratch[DISPATCH_SCRATCH_SIZE] = {};
        DispatchContext dispatch{&m_Bus, scratch};
        // Calls the component directly instead of routing through the bus, so the command has run
        // and its status is known on return.
        STATUS status = m_Component->ProcessEvent(&dispatch, event, 0);
        event->Release();
        return status;
    }

    // Declared before the bus and the configuration, so it is destroyed after them.
    TraceLogCapture m_Trace{TRACE_ERROR};
    // The replies thrown so far once there are at least count of them (or after 10 s).
    std::vector<Reply> WaitFor(size_t count)
    {
        // A timeout is not reported here: the callers then find too few replies and fail on the
        // comparison. More than count may also come back.
        m_Bus.WaitForThrows(count);
        std::vector<Reply> replies;
        for (const StandInBus::Thrown &thrown : m_Bus.ThrownSoFar()) {
            replies.push_back(Read(thrown.Event));
        }
        return replies;
    }

    StandInBus m_Bus{RequestSource()};
    IComponentManager *m_Manager = nullptr;
    ComponentToken m_Token = nullptr;
    FixedUpCopy m_Config{CompileSample(RequestSource())};
    ComponentContext *m_Context = nullptr;
    IEventConsumer *m_Component = nullptr;
};

TEST_F(WorkQueueTestComponent, EveryCommandIsAnsweredAndItemsReplyWhenAllRan)
{
    // The first list of a new component gets handle 1, which the requests below rely on.
    EXPECT_EQ(Send({.Command = WQT_CREATE_LIST, .Kind = WQT_COUNT_COMPLETIONS, .Count = 3, .RequestId = 11}),
              STATUS_SUCCESS);
    EXPECT_EQ(Send({.Command = WQT_ACTIVATE, .ListHandle = 1, .RequestId = 12}), STATUS_SUCCESS);
    // The command's answer, then one reply from the item that ran last.
    EXPECT_EQ(WaitFor(3), (std::vector<Reply>{{1, 0, 11, 1}, {2, 0, 12, 1}, {2, 0, 12, 1}}));
    // The items have already run; cancelling them still succeeds.
    EXPECT_EQ(Send({.Command = WQT_CANCEL, .ListHandle = 1, .RequestId = 13}), STATUS_SUCCESS);
    // Starting at index 2 of three items deletes only the last one.
    EXPECT_EQ(Send({.Command = WQT_DELETE, .ListHandle = 1, .FirstIndex = 2, .RequestId = 14}),
              STATUS_SUCCESS);
    // Activating from index 1 finds the deleted item 2.
    EXPECT_EQ(
        Send({.Command = WQT_ACTIVATE, .ListHandle = 1, .FirstIndex = 1, .DelayMs = 60000, .RequestId = 15}),
        STATUS_SUCCESS);
    // Item 1 was activated and item 2 only logged: a deleted item does not make the command fail.
    EXPECT_THAT(m_Trace.Text(), ::testing::HasSubstr("unexpected null handle 2"));
    // Item 1 is still due in 60 s; freeing the list drops it, so it adds no reply.
    EXPECT_EQ(Send({.Command = WQT_FREE_LIST, .ListHandle = 1, .RequestId = 16}), STATUS_SUCCESS);
    std::vector<Reply> replies = WaitFor(7);
    // Has to stop the test here, because begin() + 3 below needs at least three replies. Three
    // came from the first part and four from cancel, delete, activate and free.
    ASSERT_EQ(replies.size(), 7u);
    EXPECT_EQ(std::vector<Reply>(replies.begin() + 3, replies.end()),
              (std::vector<Reply>{{4, 0, 13, 1}, {3, 0, 14, 1}, {2, 0, 15, 1}, {5, 0, 16, 1}}));
}

TEST_F(WorkQueueTestComponent, BadRequestsAreAnsweredWithTheirStatus)
{
    struct Case {
        RequestFields Request;
        uint32_t Status;
        // Text expected in the trace, or null for requests that are refused without a message.
        const char *Line;
    };
    // The statuses are STATUS_NOT_FOUND and STATUS_INVALID_PARAMETER. Kind 4 lies just past the
    // last routine kind. Command 6 carries a handle so that it passes the field check and reaches
    // Execute's default case.
    const std::vector<Case> cases = {
        {{.Command = WQT_ACTIVATE, .ListHandle = 99}, 0xC0000225, "work handle 99 not found in TestList"},
        {{.Command = WQT_FREE_LIST}, 0xC000000D, "Required field missing from event"},
        {{.Command = WQT_CREATE_LIST}, 0xC000000D, "Required field missing from event"},
        {{.Command = WQT_CREATE_LIST, .Kind = 4}, 0xC000000D, nullptr},
        {{.Command = 6, .ListHandle = 1}, 0xC000000D, nullptr},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        EXPECT_EQ(uint32_t(Send(c.Request)), c.Status) << i;
        // Each request gives exactly one reply, so after case i there are i + 1 and the last
        // belongs to it. The handle comes back as sent: 99 in the first case, 0 where none was
        // given.
        EXPECT_EQ(WaitFor(i + 1).back(), (Reply{c.Request.Command, c.Status, 0, c.Request.ListHandle})) << i;
        if (c.Line != nullptr) {
            EXPECT_THAT(m_Trace.Text(), ::testing::HasSubstr(c.Line)) << i;
        }
    }
}

TEST_F(WorkQueueTestComponent, ItemsAreCappedSoWaitingItemsCannotHoldEveryWorker)
{
    // More than the cap in one list, then the cap filled by waiting items.
    EXPECT_EQ(uint32_t(Send({.Command = WQT_CREATE_LIST,
                             .Kind = WQT_WAIT_THEN_REPLY,
                             .Count = WorkQueueTest::MAXIMUM_LIVE_ITEMS + 1})),
              0xC000000Du);
    // The refusal takes no slots, so 0 are alive both in the message and for the next request.
    EXPECT_THAT(m_Trace.Text(),
                ::testing::HasSubstr("Item count 9 refused: 0 of at most 8 work items alive"));
    // Five and three items together fill the limit of 8.
    EXPECT_EQ(Send({.Command = WQT_CREATE_LIST, .Kind = WQT_WAIT_THEN_REPLY, .Count = 5}), STATUS_SUCCESS);
    EXPECT_EQ(Send({.Command = WQT_CREATE_LIST, .Kind = WQT_WAIT_THEN_REPLY, .Count = 3}), STATUS_SUCCESS);
    // Without a count one item is asked for, and 1 is more than the 8 - 8 = 0 slots left.
    EXPECT_EQ(uint32_t(Send({.Command = WQT_CREATE_LIST, .Kind = WQT_WAIT_THEN_REPLY})), 0xC000000Du);
    // Refused requests use up no handle, so the two lists are 1 and 2.
    EXPECT_EQ(Send({.Command = WQT_ACTIVATE, .ListHandle = 1}), STATUS_SUCCESS);
    EXPECT_EQ(Send({.Command = WQT_ACTIVATE, .ListHandle = 2}), STATUS_SUCCESS);

    // Every test item waits on a worker; another user of the shared queue still gets one.
    IWorkQueue *queue = nullptr;
    // The queue is a singleton, so this is the one whose workers the test items occupy.
    ASSERT_EQ(m_Manager->CreateInstanceWithLicense(m_Token, m_Context, CLSID_WorkQueue, IID_IWorkQueue,
                                                   reinterpret_cast<void **>(&queue)),
              STATUS_SUCCESS);
    QvEvent ran;
    QvInitializeEvent(&ran, true, false);
    // The routine writes to an event on this stack, so the event must not be destroyed before the
    // routine has run.
    ASSERT_EQ(queue->CreateAndActivateWorkItem([](void *event) { QvSetEvent(static_cast<QvEvent *>(event)); },
                                               nullptr, &ran, 1, 0),
              STATUS_SUCCESS);
    // 5 s is shorter than the 10 s the test items wait. Success therefore means that a spare
    // worker took the item, one of the 10 - 8 = 2 left, and not one that came back from waiting.
    EXPECT_EQ(QvWaitForEvent(&ran, 5000), STATUS_SUCCESS);
    QvDestroyEvent(&ran);
    queue->Release();

    // Freeing a list gives its slots back.
    EXPECT_EQ(Send({.Command = WQT_FREE_LIST, .ListHandle = 2}), STATUS_SUCCESS);
    // List 1 still holds 5 slots, so these 3 items fit only because freeing list 2 returned its 3.
    // That list's routines were woken early rather than waited out.
    EXPECT_EQ(Send({.Command = WQT_CREATE_LIST, .Kind = WQT_COUNT_COMPLETIONS, .Count = 3}), STATUS_SUCCESS);
}

} // namespace
