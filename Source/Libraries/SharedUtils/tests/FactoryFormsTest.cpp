// The four factory forms: what each hands out, how many instances exist, and what a failing
// allocation or Initialize leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "ComponentFactory.h"

namespace {
constexpr uint32_t IID_TEST_PROBE = 0x7E571001;

class ITestProbe : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_TEST_PROBE;
    virtual int InitializeCalls() = 0;

protected:
    ~ITestProbe() = default;
};

// What the next Initialize of a test component answers.
STATUS g_InitializeStatus = STATUS_SUCCESS;
std::atomic<int> g_Constructed{0};
std::atomic<int> g_Destroyed{0};

class Probe : public Implements<ITestProbe> {
public:
    explicit Probe(ComponentContext *owner) : ObjectBase(owner) { g_Constructed++; }
    ~Probe() override { g_Destroyed++; }
    STATUS Initialize()
    {
        m_InitializeCalls++;
        return g_InitializeStatus;
    }
    int InitializeCalls() override { return m_InitializeCalls; }

private:
    int m_InitializeCalls = 0;
};

// Separate classes so each form keeps its own shared instances.
class SingletonProbe : public Probe {
public:
    using Probe::Probe;
};
class ContextProbe : public Probe {
public:
    using Probe::Probe;
};
// A component class that takes its constructor from another.
class InheritedConstructor : public Probe {
public:
    using Probe::Probe;
};
// A shared class without Initialize.
class PlainShared : public Implements<> {
public:
    explicit PlainShared(ComponentContext *owner) : ObjectBase(owner) {}
};

// Runs the round 2000 times on each of four threads at once; the number of rounds that failed.
int FailedRoundsOnFourThreads(const std::function<bool()> &round)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                failures += round() ? 0 : 1;
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    return failures;
}

ComponentContext *FakeContext(uintptr_t value)
{
    return reinterpret_cast<ComponentContext *>(value);
}

int InitializeCallsOf(IObject *object)
{
    ITestProbe *probe = nullptr;
    EXPECT_EQ(QueryInterfaceAs(object, &probe), STATUS_SUCCESS);
    int calls = probe->InitializeCalls();
    probe->Release();
    return calls;
}

struct FactoryFormsTest : ::testing::Test {
    void SetUp() override
    {
        m_LiveAtStart = GetLiveObjectCount();
        g_InitializeStatus = STATUS_SUCCESS;
        g_Constructed = 0;
        g_Destroyed = 0;
    }
    void TearDown() override
    {
        PoolFaults::Reset();
        EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
    }
    int32_t m_LiveAtStart = 0;
};

TEST_F(FactoryFormsTest, PlainFormMakesANewObjectPerRequestWithoutInitialize)
{
    IObject *first = nullptr;
    IObject *second = nullptr;
    ASSERT_EQ(PlainFactory<Probe>(FakeContext(0x10), &first), STATUS_SUCCESS);
    ASSERT_EQ(PlainFactory<Probe>(FakeContext(0x10), &second), STATUS_SUCCESS);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->GetRefCount(), 1);
    EXPECT_EQ(first->GetOwner(), FakeContext(0x10));
    EXPECT_EQ(InitializeCallsOf(first), 0);
    first->Release();
    second->Release();
}

// An inherited constructor does not initialise the virtual object base, so only the factory can
// give such a class its owner.
TEST_F(FactoryFormsTest, EveryFormGivesTheOwnerAlsoThroughAnInheritedConstructor)
{
    const ComponentFactory forms[] = {
        PlainFactory<InheritedConstructor>, InitializingFactory<InheritedConstructor>,
        SingletonFactory<InheritedConstructor>, PerContextFactory<InheritedConstructor>};
    for (ComponentFactory factory : forms) {
        IObject *object = nullptr;
        ASSERT_EQ(factory(FakeContext(0x30), &object), STATUS_SUCCESS);
        EXPECT_EQ(object->GetOwner(), FakeContext(0x30));
        object->Release();
    }
}

TEST_F(FactoryFormsTest, InitializingFormRunsInitializeAndReleasesOnItsFailure)
{
    IObject *object = nullptr;
    ASSERT_EQ(InitializingFactory<Probe>(nullptr, &object), STATUS_SUCCESS);
    EXPECT_EQ(InitializeCallsOf(object), 1);
    EXPECT_EQ(object->GetRefCount(), 1);
    object->Release();

    g_InitializeStatus = STATUS_QV_INVALID_CONTENT;
    object = reinterpret_cast<IObject *>(0x1);
    EXPECT_EQ(InitializingFactory<Probe>(nullptr, &object), STATUS_QV_INVALID_CONTENT);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(g_Destroyed, 2);
}

// Every form reports a failed allocation and constructs nothing.
TEST_F(FactoryFormsTest, AllocationFailureAnswersInsufficientResources)
{
    const ComponentFactory forms[] = {PlainFactory<Probe>, InitializingFactory<Probe>,
                                      SingletonFactory<SingletonProbe>, PerContextFactory<ContextProbe>};
    PoolFaults::FailTag(POOL_TAG_OBJECT);
    for (ComponentFactory factory : forms) {
        IObject *object = reinterpret_cast<IObject *>(0x1);
        EXPECT_EQ(factory(FakeContext(0x10), &object), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(g_Constructed, 0);
}

TEST_F(FactoryFormsTest, SingletonIsSharedWhileHeldAndRemadeAfterItsLastRelease)
{
    IObject *first = nullptr;
    IObject *again = nullptr;
    ASSERT_EQ(SingletonFactory<SingletonProbe>(FakeContext(0x10), &first), STATUS_SUCCESS);
    ASSERT_EQ(SingletonFactory<SingletonProbe>(FakeContext(0x20), &again), STATUS_SUCCESS);
    EXPECT_EQ(first, again);
    EXPECT_EQ(first->GetRefCount(), 2);
    EXPECT_EQ(InitializeCallsOf(first), 1);
    // The first creator's context stays the owner.
    EXPECT_EQ(again->GetOwner(), FakeContext(0x10));
    again->Release();
    EXPECT_EQ(first->Release(), 0);
    EXPECT_EQ(g_Destroyed, 1);

    IObject *remade = nullptr;
    ASSERT_EQ(SingletonFactory<SingletonProbe>(FakeContext(0x20), &remade), STATUS_SUCCESS);
    EXPECT_EQ(g_Constructed, 2);
    EXPECT_EQ(remade->GetOwner(), FakeContext(0x20));
    EXPECT_EQ(remade->GetRefCount(), 1);
    remade->Release();
}

TEST_F(FactoryFormsTest, FailedSingletonInitializeIsForgottenAndRetried)
{
    g_InitializeStatus = STATUS_UNSUCCESSFUL;
    IObject *object = nullptr;
    EXPECT_EQ(SingletonFactory<SingletonProbe>(nullptr, &object), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(g_Destroyed, 1);

    g_InitializeStatus = STATUS_SUCCESS;
    ASSERT_EQ(SingletonFactory<SingletonProbe>(nullptr, &object), STATUS_SUCCESS);
    EXPECT_EQ(InitializeCallsOf(object), 1);
    object->Release();
}

TEST_F(FactoryFormsTest, PerContextInstanceIsSharedWithinAContextOnly)
{
    IObject *a1 = nullptr;
    IObject *a2 = nullptr;
    IObject *b = nullptr;
    ASSERT_EQ(PerContextFactory<ContextProbe>(FakeContext(0x10), &a1), STATUS_SUCCESS);
    ASSERT_EQ(PerContextFactory<ContextProbe>(FakeContext(0x10), &a2), STATUS_SUCCESS);
    ASSERT_EQ(PerContextFactory<ContextProbe>(FakeContext(0x20), &b), STATUS_SUCCESS);
    EXPECT_EQ(a1, a2);
    EXPECT_NE(a1, b);
    EXPECT_EQ(a1->GetOwner(), FakeContext(0x10));
    EXPECT_EQ(b->GetOwner(), FakeContext(0x20));
    EXPECT_EQ(InitializeCallsOf(a1), 1);

    // Classes do not share instances with each other.
    IObject *other = nullptr;
    ASSERT_EQ(PerContextFactory<PlainShared>(FakeContext(0x10), &other), STATUS_SUCCESS);
    EXPECT_NE(other, a1);
    other->Release();
    a1->Release();
    a2->Release();
    b->Release();
}

// A context freed while its instance lives on, and a new context at the same address: the new
// context gets its own instance, not the stale one.
TEST_F(FactoryFormsTest, ForgottenContextInstanceIsNotHandedToALaterContext)
{
    IObject *old = nullptr;
    ASSERT_EQ(PerContextFactory<ContextProbe>(FakeContext(0x10), &old), STATUS_SUCCESS);
    IObject *singleton = nullptr;
    ASSERT_EQ(SingletonFactory<SingletonProbe>(FakeContext(0x10), &singleton), STATUS_SUCCESS);
    ForgetContextInstances(FakeContext(0x10));

    IObject *fresh = nullptr;
    ASSERT_EQ(PerContextFactory<ContextProbe>(FakeContext(0x10), &fresh), STATUS_SUCCESS);
    EXPECT_NE(fresh, old);
    // Singletons belong to no context and stay.
    IObject *same = nullptr;
    ASSERT_EQ(SingletonFactory<SingletonProbe>(FakeContext(0x10), &same), STATUS_SUCCESS);
    EXPECT_EQ(same, singleton);
    for (IObject *object : {old, fresh, singleton, same}) {
        object->Release();
    }
}

// While one holder keeps the singleton, every thread gets that object.
TEST_F(FactoryFormsTest, ConcurrentRequestsShareAHeldSingleton)
{
    IObject *held = nullptr;
    ASSERT_EQ(SingletonFactory<SingletonProbe>(nullptr, &held), STATUS_SUCCESS);
    int mismatches = FailedRoundsOnFourThreads([held] {
        IObject *object = nullptr;
        bool same = QV_SUCCESS(SingletonFactory<SingletonProbe>(nullptr, &object)) && object == held;
        if (object != nullptr) {
            object->Release();
        }
        return same;
    });
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(g_Constructed, 1);
    EXPECT_EQ(held->Release(), 0);
}

// Requests racing with the last release of the remembered instance: a dying instance is never
// handed out (the sanitizer builds see a use after free if it were), and nothing leaks.
TEST_F(FactoryFormsTest, RequestsRacingTheLastReleaseNeverReviveADyingInstance)
{
    int failures = FailedRoundsOnFourThreads([] {
        IObject *object = nullptr;
        bool alive =
            QV_SUCCESS(SingletonFactory<PlainShared>(nullptr, &object)) && object->GetRefCount() >= 1;
        if (object != nullptr) {
            object->Release();
        }
        return alive;
    });
    EXPECT_EQ(failures, 0);
}
} // namespace
