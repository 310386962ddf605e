// The program's class table against the class list the agent is specified with, and the program's
// module behind a real component manager.
#include <gtest/gtest.h>

#include <vector>

#include "ComponentManager.h"
#include "DynamicLibraries.h"
#include "EcbClassTable.h"
#include "HardwareInfoManager.h"
#include "IHashAlgorithm2.h"
#include "ISocket.h"
#include "ITagSet.h"
#include "IWorkQueue.h"
#include "MachineWithoutSmbios.h"
#include "TestConfigRoot.h"
#include "TraceLogCapture.h"

namespace {
// Every row in table order: class id, and whether only the token may create it. Written out
// independently of the named constants so a slip in either shows.
struct ExpectedRow {
    uint32_t classId;
    const char *name;
};
const ExpectedRow EXPECTED[] = {
    {0x800003EA, "StorageManager"},
    {0x000003FC, "ErrorManager"},
    {0x000003F9, "PopulateEvent"},
    {0x000003EB, "ConfigurationManager"},
    {0x000003EC, "EventBus"},
    {0x000003EE, "Communications"},
    {0x000003F0, "SSLSocket"},
    {0x000003EF, "Socket"},
    {0x0000040E, "ChannelProcessor"},
    {0x800003ED, "SituationalModel"},
    {0x000003F3, "SMReceiver"},
    {0x000003F4, "ResultSet"},
    {0x800003FD, "Uid"},
    {0x0000040D, "TagSet"},
    {0x020003E9, "PassFilter"},
    {0x02000409, "TagFilter"},
    {0x00000402, "CorrelatorManager"},
    {0x040003EE, "ConfigurationLoadedActor"},
    {0x040003EF, "LFODownloadActor"},
    {0x04000426, "UpdateActor"},
    {0x0400042E, "HostnameAwarenessActor"},
    {0x0000040A, "HashAlgorithm"},
    {0x000003F2, "FileHash"},
    {0x01000400, "SecurityModuleSource"},
    {0x01000401, "RouteEventSource"},
    {0x080003EA, "ConstantEnhancer"},
    {0x080003ED, "SMEnhancer"},
    {0x04000422, "DynamicPatternActor"},
    {0x0400042C, "NetworkAwarenessActor"},
    {0x04000435, "EnvironmentVariablesActor"},
    {0x02000412, "MultiFilter"},
    {0x0000041B, "HardwareInfoManager"},
    {0x080003EC, "SensorRequestIdEnhancer"},
    {0x080003E9, "StringDfaEnhancer"},
    {0x0000041D, "ConfigState"},
    {0x080003EE, "TimeStampEnhancer"},
    {0x080003F2, "StringFormatEnhancer"},
    {0x00000417, "NetworkPolicyManager"},
    {0x00000442, "NetworkRuleProxy"},
    {0x00000431, "WorkQueue"},
    {0x00000433, "WorkQueueTest"},
    {0x0400043E, "InstanceMetadataActor"},
    {0x080003EF, "TemplateDfaEnhancer"},
    {0x0400043D, "BlockingHelperActor"},
    {0x00000446, "TelemetrySource"},
    {0x04000414, "KillProcessActor"},
    {0x080003FE, "StringSubstitutionEnhancer"},
    {0x080003E9, "StringDfaEnhancer (second row)"},
    {0x0400044B, "OciContainerHelperActor"},
};
static_assert(std::size(EXPECTED) == ECB_CLASS_COUNT);

TEST(EcbClassTableTest, RowsAreTheProgramsClassesInOrder)
{
    for (size_t i = 0; i < ECB_CLASS_COUNT; i++) {
        SCOPED_TRACE(EXPECTED[i].name);
        EXPECT_EQ(EcbClassTable[i].ClassId, EXPECTED[i].classId) << "row " << i;
        EXPECT_EQ(EcbClassTable[i].Reserved, 0u);
        EXPECT_NE(EcbClassTable[i].Factory, nullptr);
    }
    // Only these three are restricted.
    std::vector<size_t> restricted;
    for (size_t i = 0; i < ECB_CLASS_COUNT; i++) {
        if (IsRestrictedClass(EcbClassTable[i].ClassId)) {
            restricted.push_back(i);
        }
    }
    EXPECT_EQ(restricted, (std::vector<size_t>{0, 9, 12}));
    // The repeated row shares its class's factory.
    EXPECT_EQ(EcbClassTable[47].Factory, EcbClassTable[33].Factory);
}

// The embedded configuration lists every class once, except three.
std::vector<uint32_t> EmbeddedClassList()
{
    std::vector<uint32_t> listed;
    for (size_t i = 0; i < ECB_CLASS_COUNT; i++) {
        uint32_t classId = EXPECTED[i].classId;
        bool notEmbedded = classId == 0x04000422 || classId == 0x080003EC || classId == 0x080003F2;
        if (i != 47 && !notEmbedded) {
            listed.push_back(classId);
        }
    }
    return listed;
}

struct ProgramModuleTest : ::testing::Test {
    void TearDown() override
    {
        if (m_Manager != nullptr) {
            EXPECT_EQ(m_Manager->Release(), 0);
        }
    }
    // The program's manager and a context over the embedded class list.
    ComponentContext *EmbeddedContext()
    {
        EXPECT_EQ(CreateComponentManager(&m_Manager, &m_Token), STATUS_SUCCESS);
        TestConfigRoot config;
        config.Module("tavrin-sensor", "", EmbeddedClassList(), 1);
        ComponentContext *context = nullptr;
        EXPECT_EQ(m_Manager->InitializeComponents(config.Root(), &context), STATUS_SUCCESS) << m_Trace.Text();
        return context;
    }

    // Two requests for the class under the context.
    void CreateTwo(ComponentContext *context, uint32_t classId, uint32_t interfaceId, void **first,
                   void **second)
    {
        ASSERT_EQ(m_Manager->CreateInstanceWithLicense(nullptr, context, classId, interfaceId, first),
                  STATUS_SUCCESS);
        ASSERT_EQ(m_Manager->CreateInstanceWithLicense(nullptr, context, classId, interfaceId, second),
                  STATUS_SUCCESS);
    }

    TraceLogCapture m_Trace{TRACE_ERROR};
    IComponentManager *m_Manager = nullptr;
    ComponentToken m_Token = nullptr;
};

TEST_F(ProgramModuleTest, EmbeddedClassListInitialisesUnderTheServiceName)
{
    ASSERT_EQ(CreateComponentManager(&m_Manager, &m_Token), STATUS_SUCCESS);
    std::vector<uint32_t> listed = EmbeddedClassList();
    ASSERT_EQ(listed.size(), 45u);
    TestConfigRoot config;
    config.Module("tavrin-sensor", "", listed, 1);
    ComponentContext *context = nullptr;
    ASSERT_EQ(m_Manager->InitializeComponents(config.Root(), &context), STATUS_SUCCESS) << m_Trace.Text();

    void *found = nullptr;
    // Listed in the table, not in the configuration.
    EXPECT_EQ(m_Manager->CreateInstanceWithLicense(m_Token, context, 0x04000422, IID_IObject, &found),
              STATUS_NOINTERFACE);
    // The storage manager is never made through the table.
    EXPECT_EQ(m_Manager->CreateInstanceWithLicense(m_Token, context, 0x800003EA, IID_IStorage, &found),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Manager->CreateInstanceWithLicense(nullptr, context, 0x800003EA, IID_IStorage, &found),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(
        m_Trace.Messages(),
        (std::vector<std::string>{"Cannot create class 0x800003ea: STATUS=0xC0000001",
                                  "Request for interface 0xbb9 of the class 0x800003ea: Access denied."}));
    m_Manager->UninitializeComponents(context);
}

// Class 1051 hands out the process's hardware information manager, made before any context.
TEST_F(ProgramModuleTest, HardwareInfoManagerClassAnswersTheProcessManager)
{
    UseMachineWithoutSmbios();
    ComponentContext *context = EmbeddedContext();
    ASSERT_NE(context, nullptr);

    void *found = nullptr;
    EXPECT_EQ(m_Manager->CreateInstanceWithLicense(nullptr, context, 0x41B, IID_IHardwareProperty, &found),
              STATUS_UNSUCCESSFUL);
    HardwareInfoManager *hardware = nullptr;
    ASSERT_EQ(CreateHardwareInfoManager(&hardware), STATUS_SUCCESS);
    ASSERT_EQ(m_Manager->CreateInstanceWithLicense(nullptr, context, 0x41B, IID_IHardwareProperty, &found),
              STATUS_SUCCESS);
    EXPECT_EQ(found, static_cast<IHardwareProperty *>(hardware));
    static_cast<IHardwareProperty *>(found)->Release();
    DestroyHardwareInfoManager();
    SetHardwareSources(nullptr);
    EXPECT_EQ(m_Trace.Messages(), (std::vector<std::string>{"Cannot create class 0x41b: STATUS=0xC0000001"}));
    m_Manager->UninitializeComponents(context);
}

// Class 1073 is the process's one work queue, shared by every request while someone holds it.
TEST_F(ProgramModuleTest, WorkQueueClassSharesOneQueue)
{
    ComponentContext *context = EmbeddedContext();
    ASSERT_NE(context, nullptr);
    void *first = nullptr;
    void *second = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreateTwo(context, 0x431, IID_IWorkQueue, &first, &second));
    EXPECT_EQ(first, second);
    auto *queue = static_cast<IWorkQueue *>(first);
    uint32_t maximum = 0, idleLimit = 0, idlePeriod = 0, live = 0, busy = 0;
    EXPECT_EQ(queue->GetStatistics(&maximum, &idleLimit, &idlePeriod, &live, &busy), STATUS_SUCCESS);
    EXPECT_EQ(maximum, 10u);
    EXPECT_EQ(queue->Release(), 1);
    EXPECT_EQ(queue->Release(), 0);
    m_Manager->UninitializeComponents(context);
}

// Class 0x40D makes a new, empty tag set per request.
TEST_F(ProgramModuleTest, TagSetClassMakesANewSetPerRequest)
{
    ComponentContext *context = EmbeddedContext();
    ASSERT_NE(context, nullptr);
    void *first = nullptr;
    void *second = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreateTwo(context, 0x40D, IID_ITagSet, &first, &second));
    EXPECT_NE(first, second);
    auto *set = static_cast<ITagSet *>(first);
    EXPECT_EQ(set->GetOwner(), context);
    bool empty = false;
    EXPECT_EQ(set->IsEmpty(&empty), STATUS_SUCCESS);
    EXPECT_TRUE(empty);
    set->Release();
    static_cast<ITagSet *>(second)->Release();
    m_Manager->UninitializeComponents(context);
}

TEST_F(ProgramModuleTest, SocketsAndTheHashComponentAreMadeByTheirRows)
{
    ASSERT_EQ(DlopenLibSSL(), STATUS_SUCCESS);
    ComponentContext *context = EmbeddedContext();
    ASSERT_NE(context, nullptr);
    struct Case {
        uint32_t classId;
        uint32_t interfaceId;
    };
    // Both sockets answer 4000 with their socket view; the hash component is made plain.
    for (Case row : {Case{0x3EF, 4000}, Case{0x3F0, 4000}, Case{0x3EF, 4008}, Case{0x40A, 7001}}) {
        void *found = nullptr;
        ASSERT_EQ(
            m_Manager->CreateInstanceWithLicense(nullptr, context, row.classId, row.interfaceId, &found),
            STATUS_SUCCESS)
            << std::hex << row.classId;
        IObject *object = row.interfaceId == 7001
                              ? static_cast<IObject *>(static_cast<IHashAlgorithm2 *>(found))
                              : static_cast<IObject *>(static_cast<ISocket *>(found));
        EXPECT_EQ(object->GetOwner(), context);
        object->Release();
    }
    m_Manager->UninitializeComponents(context);
    CloseDynamicLibraries();
}

TEST_F(ProgramModuleTest, CreationEntryRefusesAnIndexPastTheTable)
{
    void *found = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(ModuleCreateClassInstance(nullptr, ECB_CLASS_COUNT, IID_IObject, &found),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(m_Trace.Messages(), (std::vector<std::string>{"Invalid class index 49."}));
}

TEST_F(ProgramModuleTest, ModuleMayUnloadOnlyWithoutLiveObjects)
{
    int32_t live = GetLiveObjectCount();
    ASSERT_EQ(CreateComponentManager(&m_Manager, &m_Token), STATUS_SUCCESS);
    EXPECT_FALSE(CanUnloadNow());
    EXPECT_EQ(m_Manager->Release(), 0);
    m_Manager = nullptr;
    EXPECT_EQ(CanUnloadNow(), live == 0);
}
} // namespace
