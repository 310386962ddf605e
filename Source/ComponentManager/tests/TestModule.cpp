/*
 * Supplies a table of fake classes that the component manager's tests use in place of the
 * program's own. A creation request enters through CreateTestClass, which hands the table and the
 * row index to CreateClassInstance, and the row's factory makes the fake. Objects built from the
 * Fake template report the class id they were compiled with, so a test can tell which row produced
 * them. Two globals let a test steer the filter's initialisation and the unload answer.
 */
#include "TestModule.h"

#include <vector>

#include "EcbClassTable.h"
#include "Trace.h"

// Both globals keep their value from one test to the next, so a test that changes one has to put
// it back.
STATUS g_TestFilterInitializeStatus = STATUS_SUCCESS;
bool g_TestModuleCanUnload = true;

namespace {
// The id is a template argument and not read from the table, so MadeAs shows which factory ran
// even when two rows carry the same class id.
template <uint32_t ClassId, class... Interfaces> class Fake : public Implements<ITestProbe, Interfaces...> {
public:
    explicit Fake(ComponentContext *owner) : ObjectBase(owner) {}
    uint32_t MadeAs() override { return ClassId; }
};

// Takes the restricted class's probe and nothing else.
class TestSource : public Fake<CLSID_TEST_SOURCE, IReceiveInterface> {
public:
    using Fake::Fake;
    STATUS ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *) override
    {
        // Both ids must match. The right class offered with another interface is refused too, with
        // a trace that names the pair.
        if (classId != CLSID_TEST_RESTRICTED || interfaceId != IID_TEST_PROBE) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES,
                     "Bad class / interface ID in ReceiveInterface: %08x %08x", classId, interfaceId);
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
};

class TestFilter : public Fake<CLSID_TEST_FILTER> {
public:
    using Fake::Fake;
    STATUS Initialize() { return g_TestFilterInitializeStatus; }
};

class TestActor : public Fake<CLSID_TEST_ACTOR, IConfigurable> {
public:
    using Fake::Fake;
    STATUS SetConfiguration(const void *, size_t) override { return STATUS_SUCCESS; }
};

// Answers unknown interfaces with 0xC00000BB, as some components do.
class TestEnhancer : public Fake<CLSID_TEST_ENHANCER, IConfigurable2> {
public:
    using Fake::Fake;
    STATUS QueryInterface(uint32_t interfaceId, void **object) override
    {
        // The third argument is the status returned when no interface matches, so callers have to
        // cope with more than one refusal code.
        return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
    }
    STATUS PrepareSetConfiguration(const void *, size_t, ComponentContext *, IEventBus *) override
    {
        return STATUS_SUCCESS;
    }
    STATUS SetConfiguration(const void *, size_t, ComponentContext *) override { return STATUS_SUCCESS; }
    STATUS AbortSetConfiguration() override { return STATUS_SUCCESS; }
};

class TestSingleton : public Fake<CLSID_TEST_SINGLETON, ISingleton> {
public:
    using Fake::Fake;
    STATUS SetOwner(ComponentContext *) override { return STATUS_SUCCESS; }
};

STATUS FailingFactory(ComponentContext *, IObject **object)
{
    *object = nullptr;
    return STATUS_QV_INVALID_CONTENT;
}

// Tests address the rows by index, so the order is part of the contract. If the second
// CLSID_TEST_TWICE row ever ran, its object would answer 0xBAD from MadeAs instead of 0x90A.
const ClassTableRow g_TestClasses[] = {
    {CLSID_TEST_SOURCE, 0, PlainFactory<TestSource>},
    {CLSID_TEST_FILTER, 0, InitializingFactory<TestFilter>},
    {CLSID_TEST_ACTOR, 0, PlainFactory<TestActor>},
    {CLSID_TEST_ENHANCER, 0, PlainFactory<TestEnhancer>},
    {CLSID_TEST_SINGLETON, 0, SingletonFactory<TestSingleton>},
    {CLSID_TEST_PER_CONTEXT, 0, PerContextFactory<Fake<CLSID_TEST_PER_CONTEXT>>},
    {CLSID_TEST_RESTRICTED, 0, PlainFactory<Fake<CLSID_TEST_RESTRICTED>>},
    {CLSID_TEST_FAILING, 0, FailingFactory},
    {CLSID_TEST_NOT_BUILT, 0, NotBuiltFactory},
    {CLSID_TEST_TWICE, 0, PlainFactory<Fake<CLSID_TEST_TWICE>>},
    {CLSID_TEST_TWICE, 0, PlainFactory<Fake<0xBAD>>},
    {CLSID_TEST_UNLISTED, 0, PlainFactory<Fake<CLSID_TEST_UNLISTED>>},
};

STATUS CreateTestClass(ComponentContext *owner, ULONG classIndex, uint32_t interfaceId, void **object)
{
    return CreateClassInstance(g_TestClasses, owner, classIndex, interfaceId, object);
}

bool TestCanUnloadNow()
{
    return g_TestModuleCanUnload;
}
} // namespace

const BuiltInModule g_TestModule = {AGENT_SERVICE_NAME, g_TestClasses, CreateTestClass, TestCanUnloadNow};

std::vector<uint32_t> ListedTestClasses()
{
    std::vector<uint32_t> listed;
    for (const ClassTableRow &row : g_TestClasses) {
        // Comparing with the last id is enough because the repeated rows are neighbours. Of the 12
        // rows one is a repeat and one is unlisted, which leaves 10 ids.
        if (row.ClassId != CLSID_TEST_UNLISTED && (listed.empty() || listed.back() != row.ClassId)) {
            listed.push_back(row.ClassId);
        }
    }
    return listed;
}
