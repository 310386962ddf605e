// The program's class table against the class list the agent is specified with, and the program's
// module behind a real component manager. The suite runs in both releases: each row says which
// release lists it.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string_view>
#include <vector>

#include "ComponentManager.h"
#include "DynamicLibraries.h"
#include "EcbClassTable.h"
#include "HardwareInfoManager.h"
#include "IHashAlgorithm2.h"
#include "INetworkPolicyManager.h"
#include "ISocket.h"
#include "ITagSet.h"
#include "IWorkQueue.h"
#include "MachineWithoutSmbios.h"
#include "Pool.h"
#include "ReleaseVersion.h"
#include "TestConfigRoot.h"
#include "TraceLogCapture.h"

namespace {
// Which releases list a row.
enum Releases { BOTH, CURRENT, EARLIER };
// The texts are compared by content at compile time, so the release is fixed when the suite is
// built. A number other than 8103 makes the suite expect the current release's rows.
constexpr bool kEarlierRelease = std::string_view(RELEASE_NUMBER_TEXT) == "8103";

// Every row of both releases in table order: class id, name, the releases that list it. Written
// out independently of the named constants so a slip in either shows.
struct ExpectedRow {
    uint32_t classId;
    // Used as trace text when a row fails. The table's own rows are not checked against it.
    const char *name;
    Releases releases;
};
// Position matters here, because the rows are compared with the program's table index by index
// once the other release's rows are dropped. The first row that belongs to a single release is at
// index 38, so indexes 0 to 37 mean the same class in both releases.
constexpr ExpectedRow EXPECTED[] = {
    {0x800003EA, "StorageManager", BOTH},
    {0x000003FC, "ErrorManager", BOTH},
    {0x000003F9, "PopulateEvent", BOTH},
    {0x000003EB, "ConfigurationManager", BOTH},
    {0x000003EC, "EventBus", BOTH},
    {0x000003EE, "Communications", BOTH},
    {0x000003F0, "SSLSocket", BOTH},
    {0x000003EF, "Socket", BOTH},
    {0x0000040E, "ChannelProcessor", BOTH},
    {0x800003ED, "SituationalModel", BOTH},
    {0x000003F3, "SMReceiver", BOTH},
    {0x000003F4, "ResultSet", BOTH},
    {0x800003FD, "Uid", BOTH},
    {0x0000040D, "TagSet", BOTH},
    {0x020003E9, "PassFilter", BOTH},
    {0x02000409, "TagFilter", BOTH},
    {0x00000402, "CorrelatorManager", BOTH},
    {0x040003EE, "ConfigurationLoadedActor", BOTH},
    {0x040003EF, "LFODownloadActor", BOTH},
    {0x04000426, "UpdateActor", BOTH},
    {0x0400042E, "HostnameAwarenessActor", BOTH},
    {0x0000040A, "HashAlgorithm", BOTH},
    {0x000003F2, "FileHash", BOTH},
    {0x01000400, "SecurityModuleSource", BOTH},
    {0x01000401, "RouteEventSource", BOTH},
    {0x080003EA, "ConstantEnhancer", BOTH},
    {0x080003ED, "SMEnhancer", BOTH},
    {0x04000422, "DynamicPatternActor", BOTH},
    {0x0400042C, "NetworkAwarenessActor", BOTH},
    {0x04000435, "EnvironmentVariablesActor", BOTH},
    {0x02000412, "MultiFilter", BOTH},
    {0x0000041B, "HardwareInfoManager", BOTH},
    {0x080003EC, "SensorRequestIdEnhancer", BOTH},
    {0x080003E9, "StringDfaEnhancer", BOTH},
    {0x0000041D, "ConfigState", BOTH},
    {0x080003EE, "TimeStampEnhancer", BOTH},
    {0x080003F2, "StringFormatEnhancer", BOTH},
    {0x00000417, "NetworkPolicyManager", BOTH},
    {0x04000420, "EventReceiver", EARLIER},
    {0x00000442, "NetworkRuleProxy", BOTH},
    {0x00000431, "WorkQueue", BOTH},
    {0x00000433, "WorkQueueTest", BOTH},
    {0x0400043E, "InstanceMetadataActor", BOTH},
    {0x080003EF, "TemplateDfaEnhancer", BOTH},
    {0x0400043D, "BlockingHelperActor", BOTH},
    {0x00000446, "TelemetrySource", BOTH},
    {0x04000414, "KillProcessActor", BOTH},
    {0x080003FE, "StringSubstitutionEnhancer", CURRENT},
    {0x080003E9, "StringDfaEnhancer (second row)", CURRENT},
    {0x0400044B, "OciContainerHelperActor", CURRENT},
};

// Takes the release as an argument instead of reading kEarlierRelease, so the counts of both
// releases can be worked out in either build.
constexpr bool Listed(Releases releases, bool earlier)
{
    switch (releases) {
    case BOTH:
        return true;
    case CURRENT:
        return !earlier;
    case EARLIER:
        return earlier;
    }
    // Reached for a value outside the three enumerators. Such a row would count as listed by
    // neither release.
    return false;
}

constexpr size_t RowCount(bool earlier)
{
    size_t count = 0;
    for (const ExpectedRow &row : EXPECTED) {
        count += Listed(row.releases, earlier) ? 1 : 0;
    }
    return count;
}
// 46 rows are marked BOTH, three CURRENT and one EARLIER, which gives 46 + 3 = 49 and 46 + 1 = 47.
// Both counts are checked in each build, so a row added or marked wrongly stops the compile until
// these numbers are changed too.
static_assert(RowCount(false) == 49 && RowCount(true) == 47);

// The rows this release's table has now, in order.
std::vector<ExpectedRow> ThisRelease()
{
    std::vector<ExpectedRow> rows;
    for (const ExpectedRow &row : EXPECTED) {
        if (Listed(row.releases, kEarlierRelease)) {
            rows.push_back(row);
        }
    }
    return rows;
}

// The class ids no row of this release lists.
std::vector<uint32_t> AbsentClasses()
{
    std::vector<uint32_t> absent;
    for (const ExpectedRow &row : EXPECTED) {
        // 0x080003E9 has two rows, one marked BOTH and one marked CURRENT. In the earlier release
        // the second row is dropped but the first one still lists the class, so without this
        // exception the id would wrongly be reported as absent.
        if (!Listed(row.releases, kEarlierRelease) && row.classId != 0x080003E9) {
            absent.push_back(row.classId);
        }
    }
    return absent;
}

TEST(EcbClassTableTest, RowsAreTheProgramsClassesInOrder)
{
    std::vector<ExpectedRow> expected = ThisRelease();
    // Stops the test on a mismatch, because the loop below indexes the program's table with the
    // expected size.
    ASSERT_EQ(EcbClassTable.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        // Puts the class name into the failure messages of this pass, since a bare id is hard to
        // place.
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(EcbClassTable[i].ClassId, expected[i].classId) << "row " << i;
        EXPECT_EQ(EcbClassTable[i].Reserved, 0u);
        EXPECT_NE(EcbClassTable[i].Factory, nullptr);
    }
    // Only these three are restricted.
    std::vector<size_t> restricted;
    // Walks the real table rather than the expected rows, so a restricted id that slips in at
    // another position shows up as an extra index.
    for (size_t i = 0; i < EcbClassTable.size(); i++) {
        if (IsRestrictedClass(EcbClassTable[i].ClassId)) {
            restricted.push_back(i);
        }
    }
    // Indexes 0, 9 and 12 are 0x800003EA, 0x800003ED and 0x800003FD, the ids in the expected rows
    // with the top bit set. They lie before the first release-specific row, so one list serves
    // both releases.
    EXPECT_EQ(restricted, (std::vector<size_t>{0, 9, 12}));
    // A repeated row shares its class's factory.
    for (size_t i = 0; i < EcbClassTable.size(); i++) {
        // Compares each row with the ones before it. In the current release the pair is rows 33
        // and 47, both 0x080003E9. The earlier release has no repeated id, so nothing is compared
        // there.
        for (size_t k = 0; k < i; k++) {
            if (EcbClassTable[k].ClassId == EcbClassTable[i].ClassId) {
                EXPECT_EQ(EcbClassTable[i].Factory, EcbClassTable[k].Factory) << "row " << i;
            }
        }
    }
}

// A configuration that lists a class this release does not have is refused whole.
TEST(EcbClassTableTest, ConfigurationListingAnAbsentClassIsRefused)
{
    std::vector<uint32_t> absent = AbsentClasses();
    // Pins the computed list. An empty list would let the loop below pass without testing
    // anything.
    ASSERT_EQ(absent, kEarlierRelease ? (std::vector<uint32_t>{0x080003FE, 0x0400044B})
                                      : (std::vector<uint32_t>{0x04000420}));
    for (uint32_t classId : absent) {
        // Made anew for each class, so the first message read below belongs to this pass.
        TraceLogCapture trace{TRACE_ERROR};
        IComponentManager *manager = nullptr;
        ComponentToken token = nullptr;
        ASSERT_EQ(CreateComponentManager(&manager, &token), STATUS_SUCCESS);
        TestConfigRoot config;
        // Pairs the absent class with 0x000003EC, which both releases list, to show that one
        // unknown id is enough to refuse the configuration even when another id in it is known.
        config.Module("tavrin-sensor", "", {0x000003EC, classId}, 1);
        ComponentContext *context = nullptr;
        EXPECT_EQ(manager->InitializeComponents(config.Root(), &context), STATUS_NOINTERFACE);
        EXPECT_EQ(context, nullptr);
        std::ostringstream line;
        // std::hex prints no leading zeros, so 0x04000420 is expected in the message as 0x4000420.
        line << "Failure initializing components: configuration lists class Id 0x" << std::hex << classId
             << " which is not implemented by the module.";
        EXPECT_EQ(trace.Messages().front(), line.str());
        // A count of zero shows that the refused initialisation left no reference to the manager
        // behind.
        EXPECT_EQ(manager->Release(), 0);
    }
}

// The embedded configuration lists every class once, except three.
std::vector<uint32_t> EmbeddedClassList()
{
    std::vector<uint32_t> listed;
    for (const ExpectedRow &row : ThisRelease()) {
        uint32_t classId = row.classId;
        // These are the DynamicPatternActor, SensorRequestIdEnhancer and StringFormatEnhancer
        // rows. They stay in the table, which lets a test ask for a class that is built in but not
        // configured.
        bool notEmbedded = classId == 0x04000422 || classId == 0x080003EC || classId == 0x080003F2;
        // The search keeps the first of two rows with the same id, so 0x080003E9 is listed once in
        // the current release as well.
        if (!notEmbedded && std::find(listed.begin(), listed.end(), classId) == listed.end()) {
            listed.push_back(classId);
        }
    }
    return listed;
}

// Holds the manager for one test. A test creates it directly or through EmbeddedContext,
// uninitialises the context it got, and leaves the last reference to TearDown.
struct ProgramModuleTest : ::testing::Test {
    void TearDown() override
    {
        // Tests that make no manager leave the pointer null. A test that releases the manager
        // itself must set the pointer back to null, or it would be released twice.
        if (m_Manager != nullptr) {
            EXPECT_EQ(m_Manager->Release(), 0);
        }
    }
    // The program's manager and a context over the embedded class list.
    ComponentContext *EmbeddedContext()
    {
        // EXPECT is used because this method returns a value, and a gtest ASSERT can only leave a
        // void function. Callers therefore check the returned context for null before going on.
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
        // A failed ASSERT leaves this helper but not the test that called it, so callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE before using the two pointers. On success the caller
        // owns one reference per pointer.
        ASSERT_EQ(m_Manager->CreateInstanceWithLicense(nullptr, context, classId, interfaceId, first),
                  STATUS_SUCCESS);
        ASSERT_EQ(m_Manager->CreateInstanceWithLicense(nullptr, context, classId, interfaceId, second),
                  STATUS_SUCCESS);
    }

    // As a member it exists before the test body starts and outlives TearDown. Several tests
    // compare its whole message list, so one extra error trace anywhere in the test makes them
    // fail.
    TraceLogCapture m_Trace{TRACE_ERROR};
    IComponentManager *m_Manager = nullptr;
    // Passed along with a request for a restricted class. The same request with a null token is
    // denied.
    ComponentToken m_Token = nullptr;
};

TEST_F(ProgramModuleTest, EmbeddedClassListInitialisesUnderTheServiceName)
{
    ASSERT_EQ(CreateComponentManager(&m_Manager, &m_Token), STATUS_SUCCESS);
    std::vector<uint32_t> listed = EmbeddedClassList();
    // The current release has 49 rows, less three that are not embedded and one repeat, which
    // leaves 45. The earlier release has 47 rows and no repeat, which leaves 44.
    ASSERT_EQ(listed.size(), ThisRelease().size() - (kEarlierRelease ? 3 : 4));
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
    // The same request as before but without the token. The status changes from a failed creation
    // to a denial, so the two refusals can be told apart.
    EXPECT_EQ(m_Manager->CreateInstanceWithLicense(nullptr, context, 0x800003EA, IID_IStorage, &found),
              STATUS_ACCESS_DENIED);
    // Three requests failed but two messages are expected: asking for a class that is not
    // configured returns its status without an error trace.
    EXPECT_EQ(
        m_Trace.Messages(),
        (std::vector<std::string>{"Cannot create class 0x800003ea: STATUS=0xC0000001",
                                  "Request for interface 0xbb9 of the class 0x800003ea: Access denied."}));
    // The context is taken down before TearDown releases the manager and expects its count to
    // reach zero.
    m_Manager->UninitializeComponents(context);
}

// Class 1051 hands out the process's hardware information manager, made before any context.
TEST_F(ProgramModuleTest, HardwareInfoManagerClassAnswersTheProcessManager)
{
    UseMachineWithoutSmbios();
    ComponentContext *context = EmbeddedContext();
    ASSERT_NE(context, nullptr);

    void *found = nullptr;
    // Asked before CreateHardwareInfoManager has run, so there is nothing to hand out yet. The
    // identical request further down succeeds, which shows that the row looks the manager up at
    // each request and does not make one.
    EXPECT_EQ(m_Manager->CreateInstanceWithLicense(nullptr, context, 0x41B, IID_IHardwareProperty, &found),
              STATUS_UNSUCCESSFUL);
    HardwareInfoManager *hardware = nullptr;
    ASSERT_EQ(CreateHardwareInfoManager(&hardware), STATUS_SUCCESS);
    ASSERT_EQ(m_Manager->CreateInstanceWithLicense(nullptr, context, 0x41B, IID_IHardwareProperty, &found),
              STATUS_SUCCESS);
    // The class pointer is converted first because an interface base may lie at another address
    // than the object itself. Comparing with the raw class pointer could fail for the right
    // object.
    EXPECT_EQ(found, static_cast<IHardwareProperty *>(hardware));
    // Gives back the reference from the successful request before the process's manager is
    // destroyed.
    static_cast<IHardwareProperty *>(found)->Release();
    DestroyHardwareInfoManager();
    SetHardwareSources(nullptr);
    // One message is expected, from the request made too early. The later request must not trace
    // an error.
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
    // The call fills five values, of which the maximum of 10 is the one checked.
    EXPECT_EQ(queue->GetStatistics(&maximum, &idleLimit, &idlePeriod, &live, &busy), STATUS_SUCCESS);
    EXPECT_EQ(maximum, 10u);
    // Release returns the references left. The two requests took one each, so the count goes to 1
    // and then 0, which also shows that the table and the context keep no reference of their own.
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
    // Different addresses prove that the sets are separate, as both are still held at this point.
    EXPECT_NE(first, second);
    auto *set = static_cast<ITagSet *>(first);
    // The owner must be the context named in the request, which shows that the factory passes it
    // on to the new object.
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
    // The library is loaded before any socket is requested and closed after the context is gone,
    // so it stays loaded for as long as the objects made here exist.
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
        // A void pointer may only be cast back to the interface it was made from, so the cast goes
        // through that interface before widening to IObject. Interface 7001 is read as
        // IHashAlgorithm2, while 4000 and 4008 are both read as ISocket.
        IObject *object = row.interfaceId == 7001
                              ? static_cast<IObject *>(static_cast<IHashAlgorithm2 *>(found))
                              : static_cast<IObject *>(static_cast<ISocket *>(found));
        // Checks for each row that the object belongs to the requesting context, then drops the
        // one reference the request gave.
        EXPECT_EQ(object->GetOwner(), context);
        object->Release();
    }
    m_Manager->UninitializeComponents(context);
    CloseDynamicLibraries();
}

// The policy manager's row refuses with the pool's status when the manager cannot be allocated; the
// earlier release's factory also says so.
TEST_F(ProgramModuleTest, PolicyManagerClassRefusesWhenItCannotBeAllocated)
{
    ComponentContext *context = EmbeddedContext();
    ASSERT_NE(context, nullptr);
    void *found = nullptr;
    // Armed after the context is built, so the first allocation that fails is one made by the
    // request below and not one made while initialising.
    PoolFaults::FailNth(1);
    EXPECT_EQ(m_Manager->CreateInstanceWithLicense(nullptr, context, CLSID_NetworkPolicyManager,
                                                   IID_INetworkPolicyManager, &found),
              STATUS_INSUFFICIENT_RESOURCES);
    // Read before Reset. A count of one proves that the status came from the injected failure.
    EXPECT_EQ(PoolFaults::InjectedFailures(), 1u);
    PoolFaults::Reset();
    EXPECT_EQ(found, nullptr);
    std::vector<std::string> expected{"Allocation failure.", "Cannot create class 0x417: STATUS=0xC000009A"};
    if (kEarlierRelease) {
        // Index 1 puts the earlier release's extra message between the pool's message and the
        // manager's, which is the order in which the failure travels outwards.
        expected.insert(expected.begin() + 1, "Could not create NPM: STATUS=0xC000009A");
    }
    EXPECT_EQ(m_Trace.Messages(), expected);
    m_Manager->UninitializeComponents(context);
}

TEST_F(ProgramModuleTest, CreationEntryRefusesAnIndexPastTheTable)
{
    // Starts as a non-null dummy so that the null check below proves the entry cleared the
    // pointer. It is never dereferenced.
    void *found = reinterpret_cast<void *>(0x1);
    // The size is the first index past the end, 49 or 47 by release, so this tests the exact
    // boundary. No manager is needed because the module's entry is called directly.
    EXPECT_EQ(ModuleCreateClassInstance(nullptr, ULONG(EcbClassTable.size()), IID_IObject, &found),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(m_Trace.Messages(), (std::vector<std::string>{"Invalid class index " +
                                                            std::to_string(EcbClassTable.size()) + "."}));
}

TEST_F(ProgramModuleTest, ModuleMayUnloadOnlyWithoutLiveObjects)
{
    // Taken before the manager exists, since objects left alive elsewhere in the process would
    // also keep the module from unloading.
    int32_t live = GetLiveObjectCount();
    ASSERT_EQ(CreateComponentManager(&m_Manager, &m_Token), STATUS_SUCCESS);
    EXPECT_FALSE(CanUnloadNow());
    EXPECT_EQ(m_Manager->Release(), 0);
    // Stops TearDown from releasing the manager a second time.
    m_Manager = nullptr;
    // With no objects alive at the start the module may unload again once the manager is gone. If
    // some were alive, the answer must still be no.
    EXPECT_EQ(CanUnloadNow(), live == 0);
}
} // namespace
