// The component manager over a module of fake components: creation of the manager, contexts
// from configurations, creation by class id, restricted classes, and what failures leave behind.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ComponentManager.h"
#include "HostServices.h"
#include "TestConfigRoot.h"
#include "TestModule.h"
#include "TraceLogCapture.h"

namespace {
// The tests can't read the module's reference count, so they count this line. It appears when the
// count falls to zero while g_TestModuleCanUnload is false, which makes the last release visible.
const std::string CANNOT_UNLOAD = "Module's 'tavrin-sensor' CanUnloadNow() has returned FALSE.";

// Each test starts with a fresh manager over g_TestModule and must end with nothing but that
// manager alive. Since a second manager is refused, a test that needs to create its own first
// releases this one and sets m_Manager to null, or TearDown would release it again.
struct ComponentManagerTest : ::testing::Test {
    void SetUp() override
    {
        // Taken before the manager exists, so the manager itself counts as one above this value
        // while a test runs, and TearDown expects the value itself again.
        m_LiveAtStart = GetLiveObjectCount();
        // Tests change these two globals and may leave them changed, so both are set again before
        // each test.
        g_TestFilterInitializeStatus = STATUS_SUCCESS;
        g_TestModuleCanUnload = true;
        ASSERT_EQ(CreateComponentManagerForModule(g_TestModule, &m_Manager, &m_Token), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // Comes first because a test that ended early on a failed ASSERT may have left an injected
        // allocation failure armed.
        PoolFaults::Reset();
        if (m_Manager != nullptr) {
            // Zero left after this release shows that the test kept no reference to the manager.
            EXPECT_EQ(m_Manager->Release(), 0);
        }
        EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
    }

    // A context over every listed test class, under the program's module.
    ComponentContext *ListedContext()
    {
        TestConfigRoot config;
        config.Module("tavrin-sensor", "", ListedTestClasses());
        ComponentContext *context = nullptr;
        // A method that returns a value can't use ASSERT, so a failure is recorded here with the
        // trace text and the test goes on with whatever context came back.
        EXPECT_EQ(m_Manager->InitializeComponents(config.Root(), &context), STATUS_SUCCESS) << m_Trace.Text();
        return context;
    }

    // Which class's factory made the object, or 0 when the creation failed.
    uint32_t MadeAs(ComponentContext *context, uint32_t classId, ComponentToken token = nullptr)
    {
        void *found = nullptr;
        // The pointer is used only after a success; a refusal ends here with 0, which the callers
        // compare with a class id.
        if (QV_FAILED(
                m_Manager->CreateInstanceWithLicense(token, context, classId, IID_TEST_PROBE, &found))) {
            return 0;
        }
        auto *probe = static_cast<ITestProbe *>(found);
        // Read before Release, because this is the caller's reference and the object may be gone
        // after it. The method hands back the id alone, so callers have nothing to release.
        uint32_t madeAs = probe->MadeAs();
        probe->Release();
        return madeAs;
    }

    // After a context's release the module's count is back at 0 exactly when a later context's
    // release makes it ask CanUnloadNow again.
    void ExpectModuleCountBalanced()
    {
        // With unloading refused, a count that reaches zero leaves a line in the trace. If an
        // earlier step had leaked one reference, this context would take the count from 1 to 2 and
        // back to 1, no line would appear, and the comparison with before + 1 would fail.
        g_TestModuleCanUnload = false;
        // The trace keeps the lines of the whole test, so only the increase means anything.
        size_t before = m_Trace.Count(CANNOT_UNLOAD);
        ComponentContext *context = ListedContext();
        m_Manager->UninitializeComponents(context);
        EXPECT_EQ(m_Trace.Count(CANNOT_UNLOAD), before + 1) << m_Trace.Text();
        // Allows unloading again, so that later releases in the same test don't add this line to
        // messages being compared.
        g_TestModuleCanUnload = true;
    }

    // Constructed with the fixture, before SetUp runs, so it also captures what creating the
    // manager logs. It is never cleared between steps; tests compare counts or the lines added
    // since a remembered position.
    TraceLogCapture m_Trace{TRACE_ERROR};
    int32_t m_LiveAtStart = 0;
    IComponentManager *m_Manager = nullptr;
    // Passed back to CreateInstanceWithLicense to create restricted classes; a null or different
    // value is refused for them.
    ComponentToken m_Token = nullptr;
};

TEST_F(ComponentManagerTest, ManagerAnswersItsTwoInterfacesAndHandsOutItsToken)
{
    EXPECT_NE(m_Token, nullptr);
    EXPECT_EQ(m_Manager->GetRefCount(), 1);
    struct Answer {
        uint32_t interfaceId;
        STATUS status;
    };
    // Two interfaces the manager answers and two it must refuse. A refusal has to leave the output
    // pointer null.
    for (Answer answer :
         {Answer{IID_IObject, STATUS_SUCCESS}, Answer{IID_IComponentManager, STATUS_SUCCESS},
          Answer{IID_IConfigurable, STATUS_NOINTERFACE}, Answer{IID_IEventBus, STATUS_NOINTERFACE}}) {
        void *found = nullptr;
        EXPECT_EQ(m_Manager->QueryInterface(answer.interfaceId, &found), answer.status) << answer.interfaceId;
        EXPECT_EQ(found != nullptr, QV_SUCCESS(answer.status));
        if (found != nullptr) {
            // Gives back the reference that the successful query took. Going through m_Manager
            // drops the same object's count without needing to know which interface type the void
            // pointer holds.
            static_cast<IObject *>(m_Manager)->Release();
        }
    }
    // Starting from 1, two successful queries add two and two releases take them away; a refused
    // query that kept a reference would leave more than 1.
    EXPECT_EQ(m_Manager->GetRefCount(), 1);
}

TEST_F(ComponentManagerTest, SecondManagerIsRefusedAndTheFirstStays)
{
    // Both outputs start as non-null junk, so the null checks below prove that the refused call
    // wrote to them.
    IComponentManager *second = reinterpret_cast<IComponentManager *>(0x1);
    ComponentToken token = reinterpret_cast<ComponentToken>(0x1);
    EXPECT_EQ(CreateComponentManagerForModule(g_TestModule, &second, &token), STATUS_ADDRESS_ALREADY_EXISTS);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(m_Trace.Messages(),
              (std::vector<std::string>{"Component Manager already exists.",
                                        "Failed to create Component Manager: STATUS=0xC000020A."}));
    // The first one still serves the host services.
    ComponentContext *context = ListedContext();
    // This call names no manager and so depends on the published one. It would fail if the refused
    // creation had replaced or withdrawn the first manager.
    void *found = nullptr;
    EXPECT_EQ(HostServices::CreateInstance(context, CLSID_TEST_ACTOR, IID_IConfigurable, &found),
              STATUS_SUCCESS);
    // The cast names the interface that was asked for. A void pointer carries no type, so casting
    // it to another interface would not adjust the address.
    static_cast<IConfigurable *>(found)->Release();
    m_Manager->UninitializeComponents(context);
}

// Each allocation of the creation fails in turn: every step reports, and nothing is published or
// left behind.
TEST_F(ComponentManagerTest, CreationAllocationFailuresLeaveNoManager)
{
    // The fixture's manager has to go first, or each attempt below would be refused as a second
    // manager before reaching its allocations.
    EXPECT_EQ(m_Manager->Release(), 0);
    m_Manager = nullptr;
    std::set<std::string> reported;
    STATUS status = STATUS_INSUFFICIENT_RESOURCES;
    // Attempt n lets n - 1 allocations succeed and fails the next. Once n is past the last
    // allocation nothing fails, the creation succeeds and the loop ends with the new manager in
    // m_Manager for TearDown to release.
    for (uint64_t n = 1; status == STATUS_INSUFFICIENT_RESOURCES; n++) {
        // Ends the test if creation keeps reporting a lack of memory whatever n is, which would
        // otherwise loop forever.
        ASSERT_LT(n, 20u);
        PoolFaults::FailNth(n);
        status = CreateComponentManagerForModule(g_TestModule, &m_Manager, &m_Token);
        PoolFaults::Reset();
        if (status == STATUS_INSUFFICIENT_RESOURCES) {
            EXPECT_EQ(m_Manager, nullptr);
            EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart);
            std::vector<std::string> lines = m_Trace.Messages();
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines.back(), "Failed to create Component Manager: STATUS=0xC000009A.");
            // The last line is the general failure, so the one before it names the step that
            // failed. A set is used because several allocations may report the same step.
            reported.insert(lines[lines.size() - 2]);
        }
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    // The comparison is exact: a new allocation with a message of its own, or a step that stops
    // reporting, fails here and the list must be updated.
    EXPECT_EQ(reported,
              (std::set<std::string>{"Cannot allocate Component Manager.", "Couldn't allocate service name",
                                     "Cannot allocate memory for the ECB classes.",
                                     "Cannot insert the ECB module into the Modules Tree."}));
    // The manager made after the failures works.
    ComponentContext *context = ListedContext();
    EXPECT_EQ(MadeAs(context, CLSID_TEST_ACTOR), CLSID_TEST_ACTOR);
    m_Manager->UninitializeComponents(context);
}

TEST_F(ComponentManagerTest, ServiceNameThatCannotBeConvertedFailsTheCreation)
{
    EXPECT_EQ(m_Manager->Release(), 0);
    m_Manager = nullptr;
    // 30,000 units of three UTF-8 bytes each: too long for an 8-bit counted string.
    std::u16string longName(30000, u'\u0800');
    // A copy, so the shared module keeps its name. The copy points into longName, which must
    // outlive the call. The name needs 30,000 x 3 = 90,000 bytes, while a counted string's 16-bit
    // length ends at 65,535.
    BuiltInModule module = g_TestModule;
    module.ServiceName = longName.c_str();
    EXPECT_EQ(CreateComponentManagerForModule(module, &m_Manager, &m_Token), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(m_Manager, nullptr);
    EXPECT_EQ(m_Trace.Messages(),
              (std::vector<std::string>{"Couldn't convert service name to ansi: STATUS=0xC0000023",
                                        "Failed to create Component Manager: STATUS=0xC0000023."}));
}

// One refused configuration: build fills an empty root, and messages must equal all the lines the
// call adds, so an extra line fails the case as well as a missing one.
struct ConfigFailure {
    const char *name;
    std::function<void(TestConfigRoot &)> build;
    STATUS status;
    std::vector<std::string> messages; // in order
};

// The closing line of a refusal that has to undo work already begun. The configuration without
// modules is turned down earlier and doesn't log it.
std::string Failed(const char *status)
{
    return std::string("Failed to initialize components configuration: STATUS=") + status +
           ". Uninitializing...";
}

TEST_F(ComponentManagerTest, RefusedConfigurationsLeaveNoContextAndNoModuleReference)
{
    // The limit is 32 characters: name33 breaks it alone, while name32 just fits and goes over
    // only when a suffix is added.
    const std::string name33(33, 'm');
    const std::string name32(32, 'm');
    const ConfigFailure cases[] = {
        {"no modules",
         [](TestConfigRoot &) {},
         STATUS_INVALID_PARAMETER,
         {"Failure initializing components: there are no modules in the configuration."}},
        {"class the module does not implement",
         [](TestConfigRoot &c) {
             // The valid class comes first, so the refusal arrives when the context already holds
             // a class and has something to undo.
             c.Module("tavrin-sensor", "", {CLSID_TEST_ACTOR, CLSID_TagSet});
         },
         STATUS_NOINTERFACE,
         {"Failure initializing components: configuration lists class Id 0x40d which is not implemented by "
          "the "
          "module.",
          Failed("0xC00002B9")}},
        {"same class twice",
         [](TestConfigRoot &c) {
             // Another class stands between the two equal ones, so comparing each class with its
             // neighbour alone would not find the repeat.
             c.Module("tavrin-sensor", "", {CLSID_TEST_ACTOR, CLSID_TEST_SOURCE, CLSID_TEST_ACTOR});
         },
         STATUS_INVALID_PARAMETER,
         {"Failure initializing components: class 0x4000903 is already implemented.", Failed("0xC000000D")}},
        {"same class in two records of the module",
         [](TestConfigRoot &c) {
             // The second spelling differs in case but names the same module, so the repeated
             // class must be found across records and not just within one.
             c.Module("tavrin-sensor", "", {CLSID_TEST_ACTOR})
                 .Module("TAVRIN-SENSOR", "", {CLSID_TEST_ACTOR});
         },
         STATUS_INVALID_PARAMETER,
         {"Failure initializing components: class 0x4000903 is already implemented.", Failed("0xC000000D")}},
        {"module record without classes",
         [](TestConfigRoot &c) { c.Module("tavrin-sensor", "", {}); },
         STATUS_INVALID_PARAMETER,
         {"Failure initializing components: there are no classes in the module 'tavrin-sensor'.",
          Failed("0xC000000D")}},
        {"name of 33 characters",
         [&](TestConfigRoot &c) { c.Module(name33, "", {CLSID_TEST_ACTOR}); },
         STATUS_NAME_TOO_LONG,
         {"Module name too long (33 / 32)", Failed("0xC0000106")}},
        {"name and suffix past 32 characters",
         [&](TestConfigRoot &c) {
             // The suffix counts only when there is more than one module, hence the valid first
             // record. The second name is then 32 + 1 = 33 characters. The first record has also
             // taken a module reference by then, which the refusal must give back.
             c.Module("tavrin-sensor", "", {CLSID_TEST_ACTOR}).Module(name32, "x", {CLSID_TEST_SOURCE});
         },
         STATUS_NAME_TOO_LONG,
         {"Module name too long (33 / 32)", Failed("0xC0000106")}},
        {"name and suffix longer than a counted string",
         [](TestConfigRoot &c) {
             // 0xFFFE + 2 = 0x10000, one more than a 16-bit length can hold. The expected status
             // shows that the sum is checked for overflow before the limit of 32 is applied. The
             // class id 1 is never looked up.
             c.Module("tavrin-sensor", "", {CLSID_TEST_ACTOR}).Module(std::string(0xFFFE, 'm'), "xy", {1});
         },
         STATUS_INTEGER_OVERFLOW,
         {"Error calculating module name length: STATUS=0xC0000095", Failed("0xC0000095")}},
        // The only module goes by its name alone, and only the program's own module can be loaded.
        {"only module, another name",
         [&](TestConfigRoot &c) { c.Module(name32, "-suffix", {CLSID_TEST_ACTOR}); },
         STATUS_UNSUCCESSFUL,
         {"Cannot load module '" + name32 + "': STATUS=0xC0000001.",
          "Cannot load and bind module '" + name32 + "': STATUS=0xC0000001, unloading...",
          "Failure initializing components: cannot load and bind module '" + name32 +
              "-suffix': STATUS=0xC0000001.",
          Failed("0xC0000001")}},
        {"second module, named with its suffix",
         [](TestConfigRoot &c) {
             // The first record is accepted in spite of its suffix, so the refusal comes from the
             // second, which is looked up under its name and suffix joined, helper-9403.
             c.Module("tavrin-sensor", "-x", {CLSID_TEST_ACTOR})
                 .Module("helper", "-9403", {CLSID_TEST_SOURCE});
         },
         STATUS_UNSUCCESSFUL,
         {"Cannot load module 'helper-9403': STATUS=0xC0000001.",
          "Cannot load and bind module 'helper-9403': STATUS=0xC0000001, unloading...",
          "Failure initializing components: cannot load and bind module 'helper-9403': STATUS=0xC0000001.",
          Failed("0xC0000001")}},
    };
    for (const ConfigFailure &c : cases) {
        SCOPED_TRACE(c.name);
        TestConfigRoot config;
        c.build(config);
        // Lines from earlier cases, and from the balance check after each, are still in the trace;
        // only those past this position belong to the current case.
        size_t linesBefore = m_Trace.Messages().size();
        ComponentContext *context = reinterpret_cast<ComponentContext *>(0x1);
        EXPECT_EQ(m_Manager->InitializeComponents(config.Root(), &context), c.status);
        EXPECT_EQ(context, nullptr);
        std::vector<std::string> lines = m_Trace.Messages();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + linesBefore, lines.end()), c.messages);
        // Shows that the refused configuration kept no reference to the module, by watching a good
        // context take and drop the last one.
        ExpectModuleCountBalanced();
    }
}

TEST_F(ComponentManagerTest, ClassesAreMadeUnderTheirContextByTheirOwnFactory)
{
    ComponentContext *context = ListedContext();
    for (uint32_t classId : {CLSID_TEST_SOURCE, CLSID_TEST_FILTER, CLSID_TEST_ACTOR, CLSID_TEST_ENHANCER,
                             CLSID_TEST_SINGLETON, CLSID_TEST_PER_CONTEXT}) {
        SCOPED_TRACE(classId);
        void *found = nullptr;
        ASSERT_EQ(m_Manager->CreateInstanceWithLicense(nullptr, context, classId, IID_TEST_PROBE, &found),
                  STATUS_SUCCESS);
        auto *probe = static_cast<ITestProbe *>(found);
        EXPECT_EQ(probe->MadeAs(), classId);
        EXPECT_EQ(probe->GetOwner(), context);
        // One reference, and zero after its release, is expected of the singleton and the
        // per-context class too: sharing an instance must not keep it alive once its callers have
        // let go.
        EXPECT_EQ(probe->GetRefCount(), 1);
        EXPECT_EQ(probe->Release(), 0);
    }
    // A class id listed twice in the table is made by its first row's factory.
    EXPECT_EQ(MadeAs(context, CLSID_TEST_TWICE), CLSID_TEST_TWICE);
    // The host service reaches the same classes, without the token.
    void *found = nullptr;
    ASSERT_EQ(HostServices::CreateInstance(context, CLSID_TEST_ENHANCER, IID_IConfigurable2, &found),
              STATUS_SUCCESS);
    static_cast<IConfigurable2 *>(found)->Release();
    // Successful creations must log no errors, including the one from the twice-listed class.
    EXPECT_TRUE(m_Trace.Messages().empty()) << m_Trace.Text();
    m_Manager->UninitializeComponents(context);
}

TEST_F(ComponentManagerTest, CreationFailuresAnswerTheirStatus)
{
    ComponentContext *context = ListedContext();
    // One refused creation. An empty message list means the caller learns of the refusal from the
    // status alone: a class absent from the context or an unanswered interface is not logged,
    // while a failing factory or a denied request is.
    struct Refusal {
        const char *name;
        uint32_t classId;
        uint32_t interfaceId;
        STATUS status;
        std::vector<std::string> messages;
    };
    const Refusal cases[] = {
        {"class in the table but not in the configuration",
         CLSID_TEST_UNLISTED,
         IID_IObject,
         STATUS_NOINTERFACE,
         {}},
        {"class in no table", CLSID_TagSet, IID_IObject, STATUS_NOINTERFACE, {}},
        {"factory failure",
         CLSID_TEST_FAILING,
         IID_IObject,
         STATUS_QV_INVALID_CONTENT,
         {"Cannot create class 0x908: STATUS=0xE0000002"}},
        {"class not built yet",
         CLSID_TEST_NOT_BUILT,
         IID_IObject,
         STATUS_NOT_IMPLEMENTED,
         {"Cannot create class 0x909: STATUS=0xC0000002"}},
        {"failing Initialize",
         CLSID_TEST_FILTER,
         IID_IObject,
         STATUS_QV_UNSUPPORTED_CONTENT,
         {"Cannot create class 0x2000902: STATUS=0xE0000003"}},
        {"interface the class lacks", CLSID_TEST_ACTOR, IID_IConfigurable2, STATUS_NOINTERFACE, {}},
        {"interface the class answers as not supported",
         CLSID_TEST_ENHANCER,
         IID_IConfigurable,
         STATUS_NOT_SUPPORTED,
         {}},
        {"restricted class without the token",
         CLSID_TEST_RESTRICTED,
         IID_TEST_PROBE,
         STATUS_ACCESS_DENIED,
         {"Request for interface 0x7e571001 of the class 0x80000907: Access denied."}},
    };
    // Set once for the whole table, since just one case creates the filter. SetUp restores it for
    // the next test.
    g_TestFilterInitializeStatus = STATUS_QV_UNSUPPORTED_CONTENT;
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        size_t linesBefore = m_Trace.Messages().size();
        // Starts as junk, so the null check proves that each refusal clears the output.
        void *found = reinterpret_cast<void *>(0x1);
        EXPECT_EQ(m_Manager->CreateInstanceWithLicense(nullptr, context, c.classId, c.interfaceId, &found),
                  c.status);
        EXPECT_EQ(found, nullptr);
        std::vector<std::string> lines = m_Trace.Messages();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + linesBefore, lines.end()), c.messages);
        // The extra one is the manager, created after m_LiveAtStart was taken. Some cases fail
        // after the object was made, in Initialize or when the interface is asked for, so this
        // shows that the half-made object was freed. The open context doesn't add to the count.
        EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart + 1) << "only the manager lives";
    }
    m_Manager->UninitializeComponents(context);
}

TEST_F(ComponentManagerTest, OnlyTheTokenCreatesRestrictedClasses)
{
    ComponentContext *context = ListedContext();
    // Its address serves as a token that is not null but is not the manager's, so a mere test for
    // null would let it through.
    int otherManager = 0;
    EXPECT_EQ(MadeAs(context, CLSID_TEST_RESTRICTED, m_Token), CLSID_TEST_RESTRICTED);
    EXPECT_EQ(MadeAs(context, CLSID_TEST_RESTRICTED, &otherManager), 0u);
    void *found = nullptr;
    EXPECT_EQ(HostServices::CreateInstance(context, CLSID_TEST_RESTRICTED, IID_IObject, &found),
              STATUS_ACCESS_DENIED);
    // The token is checked before the context: a restricted request without it never looks further.
    EXPECT_EQ(
        m_Manager->CreateInstanceWithLicense(nullptr, nullptr, CLSID_TEST_RESTRICTED, IID_IObject, &found),
        STATUS_ACCESS_DENIED);
    // With the right token the request gets past the access check and fails on the missing context
    // instead, which fixes the order of the two checks.
    EXPECT_EQ(
        m_Manager->CreateInstanceWithLicense(m_Token, nullptr, CLSID_TEST_RESTRICTED, IID_IObject, &found),
        STATUS_INVALID_PARAMETER);
    // Two, not three: the host service and the call with neither token nor context asked for this
    // interface, while the wrong-token attempt asked for IID_TEST_PROBE and was logged under that
    // id.
    EXPECT_EQ(m_Trace.Count("Request for interface 0x3e8 of the class 0x80000907: Access denied."), 2u)
        << m_Trace.Text();
    EXPECT_EQ(m_Trace.Count("Request for class 0x80000907 without a component context."), 1u)
        << m_Trace.Text();
    m_Manager->UninitializeComponents(context);
}

// The program's module under another case, and a record of kind 2 that is skipped even though
// its module could never be loaded.
TEST_F(ComponentManagerTest, ServiceNameMatchesWithoutCaseAndSkippedRecordsAreIgnored)
{
    TestConfigRoot config;
    config.Module("unloadable", "", {CLSID_TEST_SOURCE}, 2)
        .Module("Tavrin-Sensor", "-ignored", {CLSID_TEST_ACTOR});
    ComponentContext *context = nullptr;
    ASSERT_EQ(m_Manager->InitializeComponents(config.Root(), &context), STATUS_SUCCESS) << m_Trace.Text();
    EXPECT_EQ(MadeAs(context, CLSID_TEST_ACTOR), CLSID_TEST_ACTOR);
    // The program's module implements this class, but only the skipped record lists it, so the
    // context must not offer it.
    EXPECT_EQ(MadeAs(context, CLSID_TEST_SOURCE), 0u);
    m_Manager->UninitializeComponents(context);
    EXPECT_TRUE(m_Trace.Messages().empty()) << m_Trace.Text();
}

// The module's count drops once for every record that took it, so its last release asks
// CanUnloadNow even when a configuration lists the module twice.
TEST_F(ComponentManagerTest, LastReleaseOfTheModuleAsksCanUnloadNow)
{
    g_TestModuleCanUnload = false;
    TestConfigRoot twice;
    // The two records list different classes, because repeating a class would be refused. Each
    // record takes its own reference to the module.
    twice.Module("tavrin-sensor", "", {CLSID_TEST_ACTOR}).Module("tavrin-sensor", "", {CLSID_TEST_SOURCE});
    ComponentContext *first = nullptr;
    ComponentContext *second = nullptr;
    ASSERT_EQ(m_Manager->InitializeComponents(twice.Root(), &first), STATUS_SUCCESS) << m_Trace.Text();
    second = ListedContext();
    // The count goes 2 for this context, 3 with the second, then back to 1 here. If this release
    // dropped just one, the count would end at 1 after both contexts are gone and CanUnloadNow
    // would never be asked.
    m_Manager->UninitializeComponents(first);
    EXPECT_EQ(m_Trace.Count(CANNOT_UNLOAD), 0u) << "another context still uses the module";
    m_Manager->UninitializeComponents(second);
    EXPECT_EQ(m_Trace.Count(CANNOT_UNLOAD), 1u) << m_Trace.Text();

    // A module that may unload says nothing, and stays registered all the same.
    g_TestModuleCanUnload = true;
    // The last release again, this time with unloading allowed: the line count stays at 1, and the
    // next context shows that the module can still be used.
    m_Manager->UninitializeComponents(ListedContext());
    EXPECT_EQ(m_Trace.Count(CANNOT_UNLOAD), 1u);
    ComponentContext *again = ListedContext();
    EXPECT_EQ(MadeAs(again, CLSID_TEST_ACTOR), CLSID_TEST_ACTOR);
    m_Manager->UninitializeComponents(again);
}

// Each allocation of InitializeComponents fails in turn; the configuration then initialises.
TEST_F(ComponentManagerTest, InitializeAllocationFailuresRollBack)
{
    TestConfigRoot config;
    // The skipped helper record is there to show that it costs no allocation; the count checked
    // after the loop includes nothing for it.
    config.Module("tavrin-sensor", "", ListedTestClasses()).Module("helper", "", {CLSID_TEST_ACTOR}, 2);
    STATUS status = STATUS_INSUFFICIENT_RESOURCES;
    ComponentContext *context = nullptr;
    uint64_t n = 1;
    // The increment also runs after the successful attempt, so n ends two past the number of
    // allocations. With three listed classes there would be four: attempts 1 to 4 fail, attempt 5
    // succeeds and n ends at 6, so n - 2 gives 4.
    for (; status == STATUS_INSUFFICIENT_RESOURCES; n++) {
        ASSERT_LT(n, 100u);
        PoolFaults::FailNth(n);
        status = m_Manager->InitializeComponents(config.Root(), &context);
        PoolFaults::Reset();
        if (status == STATUS_INSUFFICIENT_RESOURCES) {
            EXPECT_EQ(context, nullptr);
        }
    }
    ASSERT_EQ(status, STATUS_SUCCESS) << m_Trace.Text();
    // One context block, then one tree node per listed class.
    EXPECT_EQ(n - 2, 1 + ListedTestClasses().size());
    EXPECT_EQ(m_Trace.Count("Failure initializing components: cannot allocate memory for the configuration."),
              1u);
    // One such line per listed class shows that each tree insertion was made to fail once and
    // reported it.
    EXPECT_EQ(
        m_Trace.Count("Failure initializing components: cannot insert a new class in the Classes Tree."),
        ListedTestClasses().size());
    EXPECT_EQ(MadeAs(context, CLSID_TEST_SINGLETON), CLSID_TEST_SINGLETON);
    m_Manager->UninitializeComponents(context);
    // The failed attempts each had to return any module reference they took, or the count would
    // not come back to zero here.
    ExpectModuleCountBalanced();
}

// A module that must be registered for the first time: its name and tree node allocations fail
// in turn before its load is refused.
TEST_F(ComponentManagerTest, NewModuleRecordAllocationFailuresRollBack)
{
    TestConfigRoot config;
    config.Module("helper", "", {CLSID_TEST_ACTOR});
    // Entry n - 1 belongs to failing allocation n, in the order context block, module name, tree
    // node. The first has no closing line because there is no context yet to undo.
    const std::vector<std::string> expected[] = {
        {"Failure initializing components: cannot allocate memory for the configuration."},
        {"Couldn't allocate module name", Failed("0xC000009A")},
        {"Failure initializing components: cannot insert module 'helper' in the Modules Tree.",
         Failed("0xC000009A")},
    };
    // Stops at three because a fourth attempt would reach the load, which is refused with another
    // status. Each attempt must also forget the module again: a helper left registered would
    // change which allocation comes next.
    for (uint64_t n = 1; n <= std::size(expected); n++) {
        SCOPED_TRACE(n);
        size_t linesBefore = m_Trace.Messages().size();
        ComponentContext *context = nullptr;
        PoolFaults::FailNth(n);
        EXPECT_EQ(m_Manager->InitializeComponents(config.Root(), &context), STATUS_INSUFFICIENT_RESOURCES);
        PoolFaults::Reset();
        std::vector<std::string> lines = m_Trace.Messages();
        std::vector<std::string> added(lines.begin() + linesBefore, lines.end());
        // Under the injected failure AllocatePool itself reports first.
        ASSERT_FALSE(added.empty());
        EXPECT_EQ(added.front(), "Allocation failure.");
        EXPECT_EQ(std::vector<std::string>(added.begin() + 1, added.end()), expected[n - 1]);
    }
}

// Singletons are shared by every context; per-context instances only within one, and a new
// context never inherits the instance of a context released before it.
TEST_F(ComponentManagerTest, SharedInstancesFollowTheirContexts)
{
    ComponentContext *a = ListedContext();
    ComponentContext *b = ListedContext();
    void *singletonA = nullptr, *singletonB = nullptr, *perA1 = nullptr, *perA2 = nullptr, *perB = nullptr;
    ASSERT_EQ(HostServices::CreateInstance(a, CLSID_TEST_SINGLETON, IID_ISingleton, &singletonA),
              STATUS_SUCCESS);
    ASSERT_EQ(HostServices::CreateInstance(b, CLSID_TEST_SINGLETON, IID_ISingleton, &singletonB),
              STATUS_SUCCESS);
    // Both contexts get the same object, yet each request took its own reference, so it is
    // released twice below.
    EXPECT_EQ(singletonA, singletonB);
    ASSERT_EQ(HostServices::CreateInstance(a, CLSID_TEST_PER_CONTEXT, IID_IObject, &perA1), STATUS_SUCCESS);
    ASSERT_EQ(HostServices::CreateInstance(a, CLSID_TEST_PER_CONTEXT, IID_IObject, &perA2), STATUS_SUCCESS);
    ASSERT_EQ(HostServices::CreateInstance(b, CLSID_TEST_PER_CONTEXT, IID_IObject, &perB), STATUS_SUCCESS);
    EXPECT_EQ(perA1, perA2);
    EXPECT_NE(perA1, perB);

    // a is released while its instance lives on; the next context may reuse its address.
    m_Manager->UninitializeComponents(a);
    ComponentContext *c = ListedContext();
    void *perC = nullptr;
    ASSERT_EQ(HostServices::CreateInstance(c, CLSID_TEST_PER_CONTEXT, IID_IObject, &perC), STATUS_SUCCESS);
    // The comparison means something only because perA1 is still held: a freed object's address
    // could be given to the new one.
    EXPECT_NE(perC, perA1);
    for (void *held : {singletonA, singletonB}) {
        static_cast<ISingleton *>(held)->Release();
    }
    // perA1 and perA2 are the same object, released once for each request that returned it.
    for (void *held : {perA1, perA2, perB, perC}) {
        static_cast<IObject *>(held)->Release();
    }
    m_Manager->UninitializeComponents(b);
    m_Manager->UninitializeComponents(c);
}

// Creation takes no lock: threads create from one context while others build and free contexts.
TEST_F(ComponentManagerTest, ConcurrentCreationWhileOtherContextsComeAndGo)
{
    ComponentContext *context = ListedContext();
    // The threads only count their failures, and the total is checked once after they have all
    // joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which is sound as the threads are joined before those variables go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; i++) {
                // Thread 0 builds and frees its own contexts while the other three create from the
                // shared one, 500 rounds each.
                if (t == 0) {
                    ComponentContext *other = nullptr;
                    TestConfigRoot config;
                    config.Module("tavrin-sensor", "", {CLSID_TEST_ACTOR});
                    if (QV_FAILED(m_Manager->InitializeComponents(config.Root(), &other))) {
                        failures++;
                    }
                    m_Manager->UninitializeComponents(other);
                    continue;
                }
                // MadeAs releases what it gets, so the shared instances can be created and
                // destroyed over and over while another thread asks for them.
                for (uint32_t classId : {CLSID_TEST_SOURCE, CLSID_TEST_SINGLETON, CLSID_TEST_PER_CONTEXT}) {
                    if (MadeAs(context, classId) != classId) {
                        failures++;
                    }
                }
            }
        });
    }
    // The context is freed only after every thread has finished, because three of them use it
    // until their last round.
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    m_Manager->UninitializeComponents(context);
}
} // namespace
