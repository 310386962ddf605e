// The host services before and after the components that answer them install themselves, and
// the process-wide component manager slot.
#include <gtest/gtest.h>

#include "HostServices.h"
#include "IComponentManager.h"
#include "TraceLogCapture.h"

namespace {
// Only the address of this variable matters: the fakes hand it out as their interface object, and
// the tests compare pointers with it.
int g_ErrorManagerInterface = 0;
// Both fakes write here, so a check of it must directly follow the call it is about.
uint32_t g_AskedInterface = 0;
ComponentContext *g_AskedContext = nullptr;

// Answers one interface and gives null for others, while recording each request. A null result
// together with a changed g_AskedInterface therefore shows that the fake itself was asked.
void *FakeErrorManager(uint32_t interfaceId)
{
    g_AskedInterface = interfaceId;
    return interfaceId == IID_IErrorManager ? &g_ErrorManagerInterface : nullptr;
}

// Accepts whatever interface is asked for, so the context and the id it records are what prove the
// forwarding.
STATUS FakeEventBus(ComponentContext *context, uint32_t interfaceId, void **object)
{
    g_AskedContext = context;
    g_AskedInterface = interfaceId;
    *object = &g_ErrorManagerInterface;
    return STATUS_SUCCESS;
}

// Records the creation requests that reach it.
class RecordingManager : public Implements<IComponentManager> {
public:
    STATUS InitializeComponents(const ConfigRoot *, ComponentContext **) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    void UninitializeComponents(ComponentContext *) override {}
    STATUS CreateInstanceWithLicense(ComponentToken token, ComponentContext *context, uint32_t classId,
                                     uint32_t interfaceId, void **object) override
    {
        m_Token = token;
        m_Context = context;
        m_ClassId = classId;
        m_InterfaceId = interfaceId;
        *object = nullptr;
        // Differs from the STATUS_UNSUCCESSFUL expected when no manager is published, so a
        // caller's result shows whether this manager was reached.
        return STATUS_QV_INVALID_CONTENT;
    }
    // Starts non-null on purpose: a later null can only have come from the token passed in a
    // creation request.
    ComponentToken m_Token = this;
    ComponentContext *m_Context = nullptr;
    // Stays 0 until a request arrives, which is how the test sees that the second manager was left
    // out.
    uint32_t m_ClassId = 0;
    uint32_t m_InterfaceId = 0;
};

struct HostServicesTest : ::testing::Test {
    void TearDown() override
    {
        // The installed services outlive a single test, so both are taken out here; otherwise the
        // fakes would still answer in the next test.
        InstallErrorManagerService(nullptr);
        InstallEventBusService(nullptr);
    }
    TraceLogCapture m_Trace{TRACE_DEBUG};
};

TEST_F(HostServicesTest, BeforeTheirComponentsExistTheServicesAnswerNone)
{
    EXPECT_EQ(HostServices::GetErrorManager(IID_IErrorManager), nullptr);
    // A non-null start value makes the later null check meaningful: it passes only if the call
    // cleared the output.
    void *bus = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(HostServices::GetEventBusByContext(nullptr, IID_IEventBus, &bus), STATUS_QV_NO_ACTIVE_BUS);
    EXPECT_EQ(bus, nullptr);
    void *object = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(HostServices::CreateInstance(reinterpret_cast<ComponentContext *>(0x40), CLSID_TagSet,
                                           IID_ITagSet, &object),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(object, nullptr);
    // Compares the whole list, so the three messages must come in call order with nothing between
    // them.
    EXPECT_EQ(m_Trace.Messages(), (std::vector<std::string>{"GetErrorManager is not initialized yet.",
                                                            "Current EventBus requested but none is active",
                                                            "Component Manager does not exist."}));
}

TEST_F(HostServicesTest, InstalledServicesAnswerUntilRemoved)
{
    InstallErrorManagerService(FakeErrorManager);
    InstallEventBusService(FakeEventBus);
    EXPECT_EQ(HostServices::GetErrorManager(IID_IErrorManager), &g_ErrorManagerInterface);
    // An installed service may itself answer null. That is passed on without a message, as the
    // empty trace below requires.
    EXPECT_EQ(HostServices::GetErrorManager(IID_IObject), nullptr);
    EXPECT_EQ(g_AskedInterface, IID_IObject);
    auto *context = reinterpret_cast<ComponentContext *>(0x40);
    void *bus = nullptr;
    EXPECT_EQ(HostServices::GetEventBusByContext(context, IID_IEventBusStopState, &bus), STATUS_SUCCESS);
    EXPECT_EQ(bus, &g_ErrorManagerInterface);
    EXPECT_EQ(g_AskedContext, context);
    EXPECT_EQ(g_AskedInterface, IID_IEventBusStopState);
    EXPECT_TRUE(m_Trace.Messages().empty()) << m_Trace.Text();

    InstallErrorManagerService(nullptr);
    InstallEventBusService(nullptr);
    EXPECT_EQ(HostServices::GetErrorManager(IID_IErrorManager), nullptr);
    EXPECT_EQ(HostServices::GetEventBusByContext(context, IID_IEventBus, &bus), STATUS_QV_NO_ACTIVE_BUS);
    // One message for each of the two calls made after the removal.
    EXPECT_EQ(m_Trace.Messages().size(), 2u) << m_Trace.Text();
}

TEST_F(HostServicesTest, CreateInstanceGoesToThePublishedManagerWithoutAToken)
{
    auto *first = new RecordingManager();
    auto *second = new RecordingManager();
    ASSERT_TRUE(PublishComponentManager(first));
    // The slot is already taken, so the second manager is refused and the first stays in place.
    EXPECT_FALSE(PublishComponentManager(second));

    auto *context = reinterpret_cast<ComponentContext *>(0x40);
    void *object = nullptr;
    EXPECT_EQ(HostServices::CreateInstance(context, CLSID_Uid, IID_UidState, &object),
              STATUS_QV_INVALID_CONTENT);
    EXPECT_EQ(first->m_Token, nullptr);
    EXPECT_EQ(first->m_Context, context);
    EXPECT_EQ(first->m_ClassId, CLSID_Uid);
    EXPECT_EQ(first->m_InterfaceId, IID_UidState);
    EXPECT_EQ(second->m_ClassId, 0u);

    // Only the published manager can withdraw itself.
    WithdrawComponentManager(second);
    // Had the second manager's withdrawal emptied the slot, this request would reach nobody and
    // first->m_ClassId would still be CLSID_Uid.
    HostServices::CreateInstance(context, CLSID_TagSet, IID_ITagSet, &object);
    EXPECT_EQ(first->m_ClassId, CLSID_TagSet);
    WithdrawComponentManager(first);
    EXPECT_EQ(HostServices::CreateInstance(context, CLSID_TagSet, IID_ITagSet, &object), STATUS_UNSUCCESSFUL);
    // Both objects were created with plain new, so the test gives up its references itself, and
    // only after the slot no longer names the first one.
    first->Release();
    second->Release();
}
} // namespace
