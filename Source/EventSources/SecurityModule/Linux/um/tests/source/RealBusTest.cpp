// The kernel link over the agent's own event bus: every kind of kernel message goes through the
// decoder and throwers to a bus built from ConfigZero's event types, which routes each event to a
// receiver and releases it after dispatch. The receiver holds a reference of its own on each event,
// so an event the link released once too often is gone while the receiver still holds it (under
// AddressSanitizer: a use after free in the unit tier).
#include <gtest/gtest.h>

#include <cstdio>

#include "ComponentFactory.h"
#include "EventBus.h"
#include "KernelEventThrowers.h"
#include "KernelLinkTestSupport.h"
#include "KernelMessageDecoder.h"
#include "KernelMessageLog.h"
#include "ObjectLifetime.h"
#include "PopulateEvent.h"
#include "QvCallbacks.h"
#include "RealBus.h"

namespace KernelLinkTest {
namespace {

const ClassTableRow LINK_CLASSES[] = {
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_PopulateEvent, 0, PopulateEventFactory},
    {CLSID_TEST_RECEIVER, 0, PlainFactory<TestReceiver>},
    {CLSID_TEST_PASS_FILTER, 0, PlainFactory<PassFilter>},
};

constexpr uint32_t ROUTED[] = {
    EVENT_CREATE_PROCESS,    EVENT_IMAGE_HASH,
    EVENT_MODULE_BLOCKED,    EVENT_MODULE_BLOCKED_WITH_PATTERN_ID,
    EVENT_PROCESS_BLOCKED,   EVENT_IDENTIFY_BEHAVIOR,
    EVENT_TERMINATE_PROCESS, EVENT_CRITICAL_FILE_WRITTEN,
};

// ConfigZero's fields and event types, each kernel-link event routed to the test receiver.
Json LinkSource()
{
    Json source = ConfigZeroEventsSource();
    source["classes"] = Json::parse(R"({"EventBus": "0x000003EC", "PopulateEvent": "0x000003F9",
                                        "Receiver": "0x04000B01", "Pass": "0x02000B02"})");
    source["modules"] = Json::parse(R"([{"name": "tavrin-sensor", "kind": 1,
                                         "classes": ["EventBus", "PopulateEvent", "Receiver", "Pass"]}])");
    source["receivers"] = Json::parse(R"([{"name": "receiver", "class": "Receiver"}])");
    source["filters"] = Json::parse(R"([{"name": "pass", "class": "Pass"}])");
    Json routes = Json::object();
    for (uint32_t eventId : ROUTED) {
        char key[16];
        std::snprintf(key, sizeof(key), "0x%08X", eventId);
        routes[key] = Json::parse(R"([{"filter": "pass", "pass": [{"sync": "receiver"}]}])");
    }
    source["routes"] = routes;
    return source;
}

class KernelLinkOverTheBus : public TraceLogTest {
protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        m_LiveAtStart = GetLiveObjectCount();
        ASSERT_EQ(InitializeCallbacks(), STATUS_SUCCESS);
        ASSERT_EQ(m_Real.Start(TestModule<LINK_CLASSES>()), STATUS_SUCCESS);
        ASSERT_EQ(m_Real.Build(LinkSource()), STATUS_SUCCESS) << TraceLog();
        ASSERT_EQ(m_Real.Activate(), STATUS_SUCCESS);
        m_Real.Publish();
        g_Deliveries.SetKeep(true);
    }
    void TearDown() override
    {
        g_Deliveries.Clear();
        g_Deliveries.SetKeep(false);
        EXPECT_EQ(m_Real.End(), 0);
        EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
        UninitializeCallbacks();
        TraceLogTest::TearDown();
    }

    STATUS Dispatch(Bytes payload)
    {
        QvKernelMessage message = {0, uint32_t(payload.size()), payload.data()};
        return DeserializeAndDispatchKernelMessage(&message, &m_Log, &m_Uid);
    }

    RealBus m_Real;
    FakeUidState m_Uid;
    KernelMessageLog m_Log;
    int32_t m_LiveAtStart = 0;
};

TEST_F(KernelLinkOverTheBus, EveryEventReachesTheReceiverAndIsFreedOnlyWhenTheLastHolderLetsGo)
{
    for (const MessageKind &kind : EveryMessageKind()) {
        SCOPED_TRACE(kind.Name);
        const int32_t live = GetLiveObjectCount();
        ASSERT_EQ(Dispatch(kind.Payload), STATUS_SUCCESS) << TraceLog();
        EXPECT_EQ(g_Deliveries.Ids(), kind.Events);
        for (IEvent *event : g_Deliveries.Kept()) {
            // The bus let go of its reference after dispatch: the receiver's is the last one.
            EXPECT_EQ(event->GetRefCount(), 1) << std::hex << event->GetEventId();
        }
        EXPECT_EQ(GetLiveObjectCount(), live + int32_t(kind.Events.size()));
        g_Deliveries.Clear();
        EXPECT_EQ(GetLiveObjectCount(), live);
    }
}

} // namespace
} // namespace KernelLinkTest
