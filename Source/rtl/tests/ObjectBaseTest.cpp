/*
 * Exercises the reference-counted object bases: counting, interface queries, owners and module
 * hooks, pool allocation, and what happens as the last reference goes. Small classes built on
 * Implements or RefCountedObject bump g_Destroyed in their destructors or record an answer there,
 * so a test can tell when an object died. The fixture notes the live object count before each test
 * and compares it afterwards, so every object a test creates must be released down to zero. Fault
 * injection and hooks are global state, which the fixture clears after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ObjectBase.h"
#include "ObjectLifetime.h"
#include "RefCountedObject.h"

namespace {
constexpr uint32_t IID_TEST_COUNTER = 0x7E57001;
constexpr uint32_t IID_TEST_NAMED = 0x7E57002;
constexpr uint32_t IID_TEST_UNKNOWN = 0x7E57003;

// IObject is a virtual base, so a class with several interfaces still has one IObject part. The
// protected destructor keeps callers from deleting through the interface; they have to call
// Release.
class ITestCounter : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_TEST_COUNTER;
    virtual int Next() = 0;

protected:
    ~ITestCounter() = default;
};

class ITestNamed : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_TEST_NAMED;
    virtual const char *Name() = 0;

protected:
    ~ITestNamed() = default;
};

// Counts destructions so tests can see exactly when an object dies.
std::atomic<int> g_Destroyed{0};

class Widget : public Implements<ITestCounter, ITestNamed> {
public:
    Widget() = default;
    // ObjectBase is a virtual base, so the most derived class has to hand it the owner itself; an
    // initializer in a class between them would be ignored.
    explicit Widget(void *owner) : ObjectBase(owner) {}
    ~Widget() override { g_Destroyed++; }

    int Next() override { return ++m_Value; }
    const char *Name() override { return "widget"; }

private:
    int m_Value = 0;
};

// A class that answers unknown ids with STATUS_NOT_SUPPORTED, as some components do.
class Gadget : public Implements<ITestCounter> {
public:
    STATUS QueryInterface(uint32_t interfaceId, void **object) override
    {
        // The last argument is the status for an id the class does not implement; ids it does
        // implement still succeed.
        return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
    }
    int Next() override { return 7; }
};

struct ObjectBaseTest : ::testing::Test {
    void SetUp() override
    {
        // Taken as a baseline rather than assumed to be zero, so objects that already exist do not
        // disturb the checks.
        m_LiveAtStart = GetLiveObjectCount();
        g_Destroyed = 0;
    }
    void TearDown() override
    {
        // Runs even when an ASSERT has left the test body early, so an injected fault or a hook
        // cannot leak into the next test.
        PoolFaults::Reset();
        SetModuleReferenceHooks(nullptr, nullptr);
        EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
    }
    int32_t m_LiveAtStart = 0;
};

TEST_F(ObjectBaseTest, CountsFromOneAndReleaseToZeroDestroys)
{
    Widget *widget = new Widget();
    // new gives null when the pool allocation fails, so the pointer is checked before use.
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart + 1);
    EXPECT_EQ(widget->GetRefCount(), 1);
    EXPECT_EQ(widget->AddRef(), 2);
    EXPECT_EQ(widget->Release(), 1);
    EXPECT_EQ(g_Destroyed, 0);
    EXPECT_EQ(widget->Release(), 0);
    EXPECT_EQ(g_Destroyed, 1);
    EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart);
}

TEST_F(ObjectBaseTest, InterfacesShareOneCount)
{
    Widget *widget = new Widget();
    ITestCounter *counter = widget;
    ITestNamed *named = nullptr;
    // A successful query takes a reference of its own: the count goes from 1 to 2, and the query
    // for IObject further down takes it from 3 to 4.
    ASSERT_EQ(QueryInterfaceAs(counter, &named), STATUS_SUCCESS);
    ASSERT_NE(named, nullptr);
    EXPECT_STREQ(named->Name(), "widget");
    EXPECT_EQ(counter->GetRefCount(), 2);
    EXPECT_EQ(named->AddRef(), 3);
    EXPECT_EQ(counter->GetRefCount(), 3);

    IObject *object = nullptr;
    ASSERT_EQ(QueryInterfaceAs(named, &object), STATUS_SUCCESS);
    // Identity check: the IObject reached through a side interface is the same pointer as the one
    // converted from the widget.
    EXPECT_EQ(object, static_cast<IObject *>(widget));
    EXPECT_EQ(widget->GetRefCount(), 4);

    // Every reference can be dropped through whichever interface it was taken on.
    EXPECT_EQ(object->Release(), 3);
    EXPECT_EQ(named->Release(), 2);
    EXPECT_EQ(named->Release(), 1);
    EXPECT_EQ(g_Destroyed, 0);
    // The fourth release, matching the creation reference; widget, counter and named all dangle
    // from here on.
    EXPECT_EQ(counter->Release(), 0);
    EXPECT_EQ(g_Destroyed, 1);
}

TEST_F(ObjectBaseTest, UnknownInterfaceGivesNullAndTheClassStatus)
{
    Widget *widget = new Widget();
    // Starts out non-null so that the null seen later must have been written by the failing query.
    void *found = widget;
    EXPECT_EQ(widget->QueryInterface(IID_TEST_UNKNOWN, &found), STATUS_NOINTERFACE);
    EXPECT_EQ(found, nullptr);
    // A failed query leaves the count alone, so a caller has nothing to release after one.
    EXPECT_EQ(widget->GetRefCount(), 1);
    widget->Release();

    Gadget *gadget = new Gadget();
    found = gadget;
    EXPECT_EQ(gadget->QueryInterface(IID_TEST_NAMED, &found), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(found, nullptr);
    ITestCounter *counter = nullptr;
    // Leaves the count at 2, which is why both counter and gadget are released below.
    ASSERT_EQ(QueryInterfaceAs(static_cast<IObject *>(gadget), &counter), STATUS_SUCCESS);
    EXPECT_EQ(counter->Next(), 7);
    counter->Release();
    EXPECT_EQ(gadget->Release(), 0);
}

TEST_F(ObjectBaseTest, ReferenceInterfaceReturnsTheObjectWithAReference)
{
    Widget *widget = new Widget();
    ITestNamed *named = widget;
    // The result carries its own reference, so it needs a Release besides the one for the
    // creation.
    IObject *object = ReferenceInterface(named);
    EXPECT_EQ(object, static_cast<IObject *>(widget));
    EXPECT_EQ(widget->GetRefCount(), 2);
    object->Release();
    widget->Release();
}

// The hook lambdas capture nothing and record into these vectors instead; a test clears them
// before use.
std::vector<void *> g_Referenced;
std::vector<void *> g_Released;

TEST_F(ObjectBaseTest, OwnerIsKeptAndModuleHooksSeeIt)
{
    g_Referenced.clear();
    g_Released.clear();
    SetModuleReferenceHooks([](void *owner) { g_Referenced.push_back(owner); },
                            [](void *owner) { g_Released.push_back(owner); });
    // Only the address matters: the owner is passed around as an opaque pointer.
    int module = 0;
    Widget *owned = new Widget(&module);
    Widget *unowned = new Widget();
    EXPECT_EQ(owned->GetOwner(), &module);
    EXPECT_EQ(unowned->GetOwner(), nullptr);
    // The reference hook runs for an object without an owner too and then receives null.
    EXPECT_EQ(g_Referenced, (std::vector<void *>{&module, nullptr}));
    EXPECT_TRUE(g_Released.empty());
    owned->Release();
    EXPECT_EQ(g_Released, (std::vector<void *>{&module}));
    unowned->Release();
    EXPECT_EQ(g_Released.size(), 2u);

    // Null hooks mean none: nothing is called any more.
    SetModuleReferenceHooks(nullptr, nullptr);
    (new Widget(&module))->Release();
    EXPECT_EQ(g_Referenced.size(), 2u);
    EXPECT_EQ(g_Released.size(), 2u);
}

TEST_F(ObjectBaseTest, FailedAllocationRunsNoConstructor)
{
    PoolFaults::FailTag(POOL_TAG_OBJECT);
    // A new-expression skips the constructor when a non-throwing operator new returns null, so the
    // live count below stays at its baseline.
    Widget *widget = new Widget();
    EXPECT_EQ(widget, nullptr);
    EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart);
    EXPECT_EQ(PoolFaults::InjectedFailures(), 1u);

    // Paged and array forms use the same tag.
    EXPECT_EQ(new (PagedPool) Widget(), nullptr);
    PoolFaults::Reset();
    // Fails just the next allocation: PoolNew gets null, and PoolNewArray right after it succeeds.
    PoolFaults::FailNth(1);
    EXPECT_EQ(PoolNew(16), nullptr);
    void *block = PoolNewArray(16);
    EXPECT_NE(block, nullptr);
    PoolDelete(block);
}

TEST_F(ObjectBaseTest, PagedAndPlacementForms)
{
    Widget *paged = new (PagedPool) Widget();
    ASSERT_NE(paged, nullptr);
    EXPECT_EQ(paged->Next(), 1);
    paged->Release();

    alignas(Widget) unsigned char storage[sizeof(Widget)];
    // Placement hands back the given address. No Widget is constructed in the storage, so there is
    // nothing to release.
    EXPECT_EQ(PlacementNew(sizeof(storage), storage), storage);
}

TEST_F(ObjectBaseTest, ConcurrentAddRefAndReleaseKeepTheCount)
{
    Widget *widget = new Widget();
    std::vector<std::thread> threads;
    // Four threads make 80000 AddRef/Release pairs in all. The creation reference is held
    // throughout, so no pair can reach zero, and a lost update would show as a final count other
    // than 1.
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([widget] {
            for (int i = 0; i < 20000; i++) {
                widget->AddRef();
                widget->Release();
            }
        });
    }
    // All threads must be finished before the count is read and the last reference dropped.
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(widget->GetRefCount(), 1);
    EXPECT_EQ(widget->Release(), 0);
    EXPECT_EQ(g_Destroyed, 1);
}

// Records what TryAddRef answers from inside its own destructor, where the count is already 0.
class Dying : public Implements<> {
public:
    explicit Dying(bool *answer) : m_Answer(answer) {}
    ~Dying() override { *m_Answer = TryAddRef(); }

private:
    bool *m_Answer;
};

TEST_F(ObjectBaseTest, TryAddRefRefusesAnObjectWhoseLastReferenceIsGone)
{
    // Starts as true, so the final false can only come from the destructor. It must outlive the
    // object, which writes to it while dying.
    bool answerWhileDying = true;
    Dying *dying = new Dying(&answerWhileDying);
    // While a reference is still held the call succeeds and counts like AddRef, so two releases
    // follow.
    ASSERT_TRUE(dying->TryAddRef());
    EXPECT_EQ(dying->GetRefCount(), 2);
    EXPECT_EQ(dying->Release(), 1);
    EXPECT_EQ(dying->Release(), 0);
    EXPECT_FALSE(answerWhileDying);
}

// The counterpart of Widget for the base without interfaces; it shares g_Destroyed, which SetUp
// resets.
class Shared : public RefCountedObject {
public:
    Shared() = default;
    explicit Shared(void *owner) : RefCountedObject(owner) {}
    ~Shared() override { g_Destroyed++; }
};

TEST_F(ObjectBaseTest, RefCountedObjectCountsAndDies)
{
    int module = 0;
    Shared *shared = new Shared(&module);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart + 1);
    EXPECT_EQ(shared->GetOwner(), &module);
    EXPECT_EQ(shared->AddRef(), 2);
    EXPECT_EQ(shared->GetRefCount(), 2);
    EXPECT_EQ(shared->Release(), 1);
    EXPECT_EQ(g_Destroyed, 0);
    EXPECT_EQ(shared->Release(), 0);
    EXPECT_EQ(g_Destroyed, 1);

    // These objects come from the same pool tag as Widget, so the same injected fault makes new
    // return null.
    PoolFaults::FailTag(POOL_TAG_OBJECT);
    EXPECT_EQ(new Shared(), nullptr);
}

std::vector<int32_t> g_LiveSeenByReleaseHook;

// ObjectBase calls the release hook while it still counts as live; RefCountedObject only after it
// has left the count.
TEST_F(ObjectBaseTest, ReleaseHookRunsBeforeOrAfterTheLiveCountDrops)
{
    g_LiveSeenByReleaseHook.clear();
    SetModuleReferenceHooks(nullptr, [](void *) { g_LiveSeenByReleaseHook.push_back(GetLiveObjectCount()); });
    (new Widget(nullptr))->Release();
    (new Shared(nullptr))->Release();
    // With 3 objects live at the start, the widget's hook would see 4 and the shared object's hook
    // 3.
    EXPECT_EQ(g_LiveSeenByReleaseHook, (std::vector<int32_t>{m_LiveAtStart + 1, m_LiveAtStart}));
}
} // namespace
