// A real event bus for the tests and benchmarks that need the bus's own routing, dispatch and
// reference rules: a component manager over a module of the caller's classes, a configuration
// source compiled as the agent compiles its own, the bus built from the blob, published as the
// host's current bus when asked, and retired the way the configuration manager retires a bus
// (stop, wait until the holder's reference is the last, release, uninitialise the context).
// A second holder can join the first's component manager, as a second configuration of the same
// process; a context is then answered with its own published bus.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "ComponentManager.h"
#include "ConfigSample.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "PassFilter.h"
#include "ServiceName.h"

// A module named as the agent over a static class table: RealBus::Start(TestModule<TABLE>()).
template <const auto &Classes>
STATUS CreateFromTable(ComponentContext *owner, ULONG classIndex, uint32_t interfaceId, void **object)
{
    return CreateClassInstance(Classes, owner, classIndex, interfaceId, object);
}
template <const auto &Classes> BuiltInModule TestModule()
{
    return {AGENT_SERVICE_NAME, Classes, CreateFromTable<Classes>, [] { return true; }};
}

class RealBus {
public:
    RealBus() = default;
    ~RealBus();
    RealBus(const RealBus &) = delete;
    RealBus &operator=(const RealBus &) = delete;

    // Makes and publishes the process's component manager over the module.
    STATUS Start(const BuiltInModule &module);
    // Shares the first holder's component manager (with a reference of its own) instead of making
    // one: the process has one manager.
    STATUS Join(const RealBus &first);
    // Fixes up a copy of the stored blob, registers its classes and creates the bus (the holder's
    // one reference is the private view's); 0xC000000D for a blob that does not fix up.
    STATUS Prepare(const std::vector<uint8_t> &stored);
    // Builds the prepared bus from its blob: InitializeEventBus's status.
    STATUS Initialize();
    // Compile, Prepare and Initialize in one.
    STATUS Build(const Json &source);
    STATUS Activate();
    void Deactivate();
    // From now until Retire the host's current bus is this one (the latest published), and the bus
    // of this holder's context.
    void Publish();
    // Deactivates when active, withdraws the publication, signals the stop, waits up to ten
    // seconds until the holder's reference is the last and drops it: that Release's count (0 when
    // nothing else held the bus; -1 without a bus). Uninitialises the context.
    LONG Retire();
    // Retires the bus and releases the manager: the manager's last count (-1 without one).
    LONG End();

    IEventBus *Bus() const { return m_Bus; }
    IEventBusPrivate *Private() const { return m_Private; }
    IComponentManager *Manager() const { return m_Manager; }
    ComponentToken Token() const { return m_Token; }
    ComponentContext *Context() const { return m_Context; }
    const ConfigRoot &Root() const { return m_Blob->Root(); }
    // The fixed-up blob the bus is built from, its header first.
    const void *Blob() const { return m_Blob->Blob(); }

private:
    IComponentManager *m_Manager = nullptr;
    ComponentToken m_Token = nullptr;
    ComponentContext *m_Context = nullptr;
    std::unique_ptr<FixedUpCopy> m_Blob;
    IEventBusPrivate *m_Private = nullptr;
    IEventBus *m_Bus = nullptr;
    bool m_Active = false;
    bool m_Published = false;
};

// Classes a test module lists beside the bus: the agent's pass-all filter (PassFilter.h), and a
// receiver that hands every event it gets to the process's delivery record.
inline constexpr uint32_t CLSID_TEST_PASS_FILTER = 0x02000B02;
inline constexpr uint32_t CLSID_TEST_RECEIVER = 0x04000B01;

class TestReceiver : public Implements<IActor> {
public:
    explicit TestReceiver(void *owner) : ObjectBase(owner) {}
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;
};

// What the test receivers were given, in order: with Keep set each event is held with a reference
// of the record's own until Clear, else only its id is noted.
class Deliveries {
public:
    void SetKeep(bool keep);
    void Note(IEvent *event);
    std::vector<uint32_t> Ids();
    std::vector<IEvent *> Kept();
    // Drops the kept references and forgets everything.
    void Clear();

private:
    std::mutex m_Lock;
    bool m_Keep = false;
    std::vector<uint32_t> m_Ids;
    std::vector<IEvent *> m_Kept;
};
extern Deliveries g_Deliveries;
