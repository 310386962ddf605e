/*
 * Supplies the components that a test bus is made of and gathers what they observe. Instances come
 * from the class table through CreateBusTestClass, take a number from their configuration block,
 * and are then called by the bus as filters, receivers or sources. They report to the single
 * g_Recorder from throwing threads, queue threads and pool workers, so its lists are guarded by a
 * mutex and its counters are atomic. Tests read copies of the lists, and reset the recorder
 * between rounds while no throw is running.
 */
#include "BusTestModule.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "ComponentContracts.h"
#include "ComponentFactory.h"
#include "EventBus.h"
#include "EventSource.h"
#include "QvRwLock.h"
#include "ServiceName.h"

BusRecorder g_Recorder;

STATUS TestEvent::Marshal()
{
    // Counted before the status is returned, so failed attempts count as well.
    Marshals++;
    return g_Recorder.MarshalStatus;
}

void BusRecorder::Reset()
{
    std::lock_guard<std::mutex> hold(Lock);
    Deliveries.clear();
    Calls.clear();
    for (auto &count : Evaluations) {
        count = 0;
    }
    Delivered = 0;
    // Both statuses go back to success, so a test that wants a failure has to set it after the
    // reset.
    MarshalStatus = STATUS_SUCCESS;
    SourceStartStatus = STATUS_SUCCESS;
}

std::vector<Delivery> BusRecorder::Snapshot()
{
    std::lock_guard<std::mutex> hold(Lock);
    // The copy is made under the lock, so callers can walk it while pool workers still append to
    // the original.
    return Deliveries;
}

void BusRecorder::Call(const std::string &call)
{
    std::lock_guard<std::mutex> hold(Lock);
    Calls.push_back(call);
}

std::vector<std::string> BusRecorder::CallsSoFar()
{
    std::lock_guard<std::mutex> hold(Lock);
    return Calls;
}

bool BusRecorder::WaitFor(size_t count)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls until at least count deliveries are in. Record appends to the list before it raises
    // Delivered, so a Snapshot taken after a true result holds that many. Deliveries beyond count
    // are not noticed here.
    while (Delivered.load() < count) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

namespace {
// The 32-bit value of a configuration block (0 without one).
uint32_t BlockValue(const void *config, size_t size)
{
    uint32_t value = 0;
    // Copies at most four bytes. A shorter block fills only the first bytes of value and leaves
    // the rest zero.
    std::memcpy(&value, config, size < sizeof(value) ? size : sizeof(value));
    return value;
}

// Records each call under the tag its configuration block gives.
class Recording {
protected:
    STATUS SetTag(const void *config, size_t size)
    {
        m_Tag = BlockValue(config, size);
        return STATUS_SUCCESS;
    }
    // Stores one delivery under this component's tag. The event is cast without a check, so only a
    // TestEvent may be thrown on a bus that uses these receivers.
    void Record(DispatchContext *dispatch, IEvent *event, uint64_t route)
    {
        auto *scratch = static_cast<uint8_t *>(dispatch->Scratch);
        Delivery delivery{m_Tag,
                          event->GetEventId(),
                          static_cast<TestEvent *>(event)->Sequence,
                          route,
                          dispatch->Bus->IsThrowInProgress(),
                          scratch[0],
                          uint64_t(QvCurrentThreadId())};
        // Written after the old byte was stored in the delivery, so each receiver sees its
        // predecessor's tag: r1 then r3 in one throw see 0 and 1.
        scratch[0] = uint8_t(m_Tag);
        {
            std::lock_guard<std::mutex> hold(g_Recorder.Lock);
            g_Recorder.Deliveries.push_back(delivery);
        }
        // Raised only after the append; the other way round WaitFor could return before the
        // delivery is in the list.
        g_Recorder.Delivered++;
    }
    uint32_t m_Tag = 0;
};

class TestActor : public Implements<IActor, IConfigurable>, protected Recording {
public:
    explicit TestActor(ComponentContext *owner) : ObjectBase(owner) {}
    STATUS SetConfiguration(const void *config, size_t size) override { return SetTag(config, size); }
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override
    {
        Record(dispatch, event, route);
        return STATUS_UNSUCCESSFUL; // never inspected
    }
};

// Answers both: only the consumer form may be called. Called as an actor it records tag + 100.
class TestConsumer : public Implements<IEventConsumer, IActor, IConfigurable>, protected Recording {
public:
    explicit TestConsumer(ComponentContext *owner) : ObjectBase(owner) {}
    STATUS SetConfiguration(const void *config, size_t size) override { return SetTag(config, size); }
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, uint64_t route) override
    {
        Record(dispatch, event, route);
        return STATUS_SUCCESS;
    }
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override
    {
        // Changes the tag for good, so a wrong call stands out: the consumer with tag 5 records
        // 105, which no expected list contains.
        m_Tag += 100;
        Record(dispatch, event, route);
        return STATUS_SUCCESS;
    }
};

// Records event A, then throws B from inside that call, so its own tag comes before those of B's
// receivers. With QVThrow the route "again, r2" with B to r3 gives 6 3 2; with ThrowImmediate the
// same route through "later" gives 7 2 3.
template <bool Immediate> class Rethrower : public TestActor {
public:
    using TestActor::TestActor;
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override
    {
        Record(dispatch, event, route);
        // Only A triggers the second throw; a B routed back to this receiver is just recorded,
        // which ends the recursion.
        if (event->GetEventId() == EVENT_A) {
            IEvent *second = new TestEvent(EVENT_B, static_cast<TestEvent *>(event)->Sequence);
            if (second == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            if (Immediate) {
                dispatch->Bus->ThrowImmediate(second);
            } else {
                dispatch->Bus->QVThrow(second);
            }
        }
        return STATUS_SUCCESS;
    }
};

// Block: bit 0 the answer, bit 1 a QVThrow of event B while it evaluates event A (with A's
// sequence), bit 2 a second one after it (with A's sequence + 1), bits 8 and up the tag whose
// evaluations are counted.
class TestFilter : public Implements<IFilter, IConfigurable> {
public:
    explicit TestFilter(ComponentContext *owner) : ObjectBase(owner) {}
    STATUS SetConfiguration(const void *config, size_t size) override
    {
        m_Block = BlockValue(config, size);
        return STATUS_SUCCESS;
    }
    uint8_t Evaluate(DispatchContext *dispatch, IEvent *event) override
    {
        // Counts before any nested throw. The block 0x403 counts under 0x403 >> 8 = 4, and the
        // remainder keeps the index within the eight counters.
        g_Recorder.Evaluations[(m_Block >> 8) % 8]++;
        const uint32_t sequence = static_cast<TestEvent *>(event)->Sequence;
        // The check for A keeps a filter that B reaches as well from throwing without end. 0x403
        // has bits 0 and 1, so it throws once and passes; 0x407 adds bit 2 and throws twice.
        if ((m_Block & 2) != 0 && event->GetEventId() == EVENT_A) {
            dispatch->Bus->QVThrow(new TestEvent(EVENT_B, sequence));
        }
        if ((m_Block & 4) != 0 && event->GetEventId() == EVENT_A) {
            dispatch->Bus->QVThrow(new TestEvent(EVENT_B, sequence + 1));
        }
        return uint8_t(m_Block & 1);
    }

private:
    uint32_t m_Block = 0;
};

class TestSource : public EventSource {
public:
    explicit TestSource(ComponentContext *owner) : ObjectBase(owner) {}
    STATUS Start() override
    {
        // Recorded before the status is returned, so a start that is made to fail still shows in
        // the calls.
        g_Recorder.Call("start");
        return g_Recorder.SourceStartStatus;
    }
    STATUS Stop() override
    {
        g_Recorder.Call("stop");
        return STATUS_SUCCESS;
    }
};

class TestStaged : public Implements<ISingleton, IConfigurable2> {
public:
    explicit TestStaged(ComponentContext *owner) : ObjectBase(owner) {}
    STATUS SetOwner(ComponentContext *) override
    {
        g_Recorder.Call("owner");
        return STATUS_SUCCESS;
    }
    STATUS PrepareSetConfiguration(const void *config, size_t size, ComponentContext *,
                                   IEventBus *bus) override
    {
        // The text shows the value and whether a bus was passed: a block of 5 gives "prepare 5
        // bus" or "prepare 5".
        g_Recorder.Call("prepare " + std::to_string(BlockValue(config, size)) +
                        (bus != nullptr ? " bus" : ""));
        // The block 0xBAD makes the first phase fail, after it was recorded as "prepare 2989".
        return BlockValue(config, size) == 0xBAD ? STATUS_QV_INVALID_CONTENT : STATUS_SUCCESS;
    }
    STATUS SetConfiguration(const void *config, size_t size, ComponentContext *) override
    {
        g_Recorder.Call("commit " + std::to_string(BlockValue(config, size)));
        return STATUS_SUCCESS;
    }
    STATUS AbortSetConfiguration() override
    {
        g_Recorder.Call("abort");
        return STATUS_SUCCESS;
    }
};

class IPing : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_BT_PING;
    virtual uint32_t Ping() = 0;

protected:
    // Not virtual and protected: nobody can delete through this interface, and the object's
    // lifetime stays with its reference count.
    ~IPing() = default;
};

class TestRestricted : public Implements<IPing> {
public:
    explicit TestRestricted(ComponentContext *owner) : ObjectBase(owner) {}
    uint32_t Ping() override { return 1; }
};

// Adds no interface of its own, so a request for either receiver interface finds none.
class TestMute : public Implements<> {
public:
    explicit TestMute(ComponentContext *owner) : ObjectBase(owner) {}
};

STATUS FailingFactory(ComponentContext *, IObject **object)
{
    *object = nullptr;
    return STATUS_QV_INVALID_CONTENT;
}

// A new test class needs a row here and a name in the classes of BusSource. The source and the
// staged class use the singleton factory; one template serves both rethrowing receivers.
const ClassTableRow g_BusTestClasses[] = {
    {CLSID_EventBus, 0, PlainFactory<EventBus>},
    {CLSID_BT_FILTER, 0, PlainFactory<TestFilter>},
    {CLSID_BT_ACTOR, 0, PlainFactory<TestActor>},
    {CLSID_BT_CONSUMER, 0, PlainFactory<TestConsumer>},
    {CLSID_BT_AGAIN, 0, PlainFactory<Rethrower<false>>},
    {CLSID_BT_LATER, 0, PlainFactory<Rethrower<true>>},
    {CLSID_BT_SOURCE, 0, SingletonFactory<TestSource>},
    {CLSID_BT_STAGED, 0, SingletonFactory<TestStaged>},
    {CLSID_BT_RESTRICTED, 0, PlainFactory<TestRestricted>},
    {CLSID_BT_FAILING, 0, FailingFactory},
    {CLSID_BT_MUTE, 0, PlainFactory<TestMute>},
};

STATUS CreateBusTestClass(ComponentContext *owner, ULONG classIndex, uint32_t interfaceId, void **object)
{
    return CreateClassInstance(g_BusTestClasses, owner, classIndex, interfaceId, object);
}

bool CanUnload()
{
    return true;
}
} // namespace

const BuiltInModule g_BusTestModule = {AGENT_SERVICE_NAME, g_BusTestClasses, CreateBusTestClass, CanUnload};
