/*
 * Takes one event bus through its life for a test, from component manager to active bus, and back
 * down in Retire and End. Start or Join comes first, then Prepare, Initialize and Activate, since
 * each uses pointers that an earlier one filled in; Build covers Prepare and Initialize. Published
 * holders stand in a process-wide list under a lock, from which PublishedBus answers the host's
 * lookups. Deliveries is separate and records, under its own lock, the events that TestReceiver is
 * given.
 */
#include "RealBus.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "HostServices.h"

namespace {
// The published holders, latest last.
std::mutex g_PublishedLock;
// Plain pointers without ownership: a holder must leave the list before it is destroyed, which its
// destructor does through End.
std::vector<RealBus *> g_Published;

// A context's own bus when one of the published holders built it, else the latest published bus.
STATUS PublishedBus(ComponentContext *context, uint32_t interfaceId, void **object)
{
    std::lock_guard<std::mutex> lock(g_PublishedLock);
    // The latest holder is the default and only a context match replaces it: with two published,
    // the first one's context gets the first bus, while a null or unknown context gets the second.
    const RealBus *found = g_Published.empty() ? nullptr : g_Published.back();
    for (const RealBus *holder : g_Published) {
        if (context != nullptr && holder->Context() == context) {
            found = holder;
        }
    }
    if (found == nullptr || found->Bus() == nullptr) {
        *object = nullptr;
        return STATUS_QV_NO_ACTIVE_BUS;
    }
    // Asked under the lock. Retire needs the same lock to withdraw a holder before it releases the
    // bus, so the bus cannot go during this call.
    return found->Bus()->QueryInterface(interfaceId, object);
}
} // namespace

RealBus::~RealBus()
{
    End();
}

STATUS RealBus::Start(const BuiltInModule &module)
{
    return CreateComponentManagerForModule(module, &m_Manager, &m_Token);
}

STATUS RealBus::Join(const RealBus &first)
{
    if (first.m_Manager == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    first.m_Manager->AddRef();
    m_Manager = first.m_Manager;
    m_Token = first.m_Token;
    return STATUS_SUCCESS;
}

STATUS RealBus::Prepare(const std::vector<uint8_t> &stored)
{
    // Kept in the holder because the context and the bus are both handed pointers into this blob.
    m_Blob = std::make_unique<FixedUpCopy>(stored);
    if (!m_Blob->Valid()) {
        return STATUS_INVALID_PARAMETER;
    }
    const ConfigRoot &root = m_Blob->Root();
    STATUS status = m_Manager->InitializeComponents(&root, &m_Context);
    if (QV_FAILED(status)) {
        return status;
    }
    status = m_Manager->CreateInstanceWithLicense(m_Token, m_Context, CLSID_EventBus, IID_IEventBusPrivate,
                                                  reinterpret_cast<void **>(&m_Private));
    if (QV_FAILED(status)) {
        m_Private = nullptr;
        return status;
    }
    status = QueryInterfaceAs(m_Private, &m_Bus);
    if (QV_SUCCESS(status)) {
        m_Bus->Release(); // the holder's one reference is the private view's
    }
    return status;
}

STATUS RealBus::Initialize()
{
    const ConfigRoot &root = m_Blob->Root();
    return m_Private->InitializeEventBus(m_Manager, m_Token, m_Context, &root.Bus, root.SingletonCount,
                                         root.Singletons.Get(), &root.Manifest, m_Blob->Blob());
}

STATUS RealBus::Build(const Json &source)
{
    STATUS status = Prepare(CompileSample(source));
    return QV_SUCCESS(status) ? Initialize() : status;
}

STATUS RealBus::Activate()
{
    STATUS status = m_Private->Activate();
    m_Active = QV_SUCCESS(status);
    return status;
}

void RealBus::Deactivate()
{
    m_Private->Deactivate();
    m_Active = false;
}

void RealBus::Publish()
{
    std::lock_guard<std::mutex> lock(g_PublishedLock);
    g_Published.push_back(this);
    m_Published = true;
    InstallEventBusService(PublishedBus);
}

LONG RealBus::Retire()
{
    // Withdrawn before the wait below, so no new lookup can take a reference to this bus while the
    // count is meant to fall.
    if (m_Published) {
        std::lock_guard<std::mutex> lock(g_PublishedLock);
        g_Published.erase(std::find(g_Published.begin(), g_Published.end(), this));
        // Other holders still answer through the service, so it is removed only with the last of
        // them.
        if (g_Published.empty()) {
            InstallEventBusService(nullptr);
        }
        m_Published = false;
    }
    LONG count = -1;
    if (m_Private != nullptr) {
        if (m_Active) {
            m_Private->Deactivate();
        }
        m_Private->SignalBusStop();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A count of 1 is the holder's own reference. If another is still held after ten seconds,
        // the release goes ahead and returns a count above 0 instead of hanging the test.
        while (m_Private->GetRefCount() != 1 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        count = m_Private->Release();
        m_Private = nullptr;
        // Not released here: Prepare already gave this reference back, and the pointer was good
        // only as long as m_Private.
        m_Bus = nullptr;
    }
    if (m_Context != nullptr) {
        m_Manager->UninitializeComponents(m_Context);
        m_Context = nullptr;
    }
    m_Active = false;
    return count;
}

LONG RealBus::End()
{
    // The bus goes first because Retire still calls the manager. Both steps skip what is already
    // null, so the destructor may run End again after a test has called it.
    Retire();
    LONG count = -1;
    if (m_Manager != nullptr) {
        count = m_Manager->Release();
        m_Manager = nullptr;
    }
    return count;
}

Deliveries g_Deliveries;

STATUS TestReceiver::ProcessEvent(DispatchContext *, IEvent *event, ULONG)
{
    g_Deliveries.Note(event);
    return STATUS_SUCCESS;
}

void Deliveries::SetKeep(bool keep)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Keep = keep;
}

void Deliveries::Note(IEvent *event)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Ids.push_back(event->GetEventId());
    if (m_Keep) {
        event->AddRef();
        m_Kept.push_back(event);
    }
}

std::vector<uint32_t> Deliveries::Ids()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Ids;
}

// The copied pointers carry no references of their own; they are good until Clear drops the
// record's.
std::vector<IEvent *> Deliveries::Kept()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Kept;
}

void Deliveries::Clear()
{
    std::vector<IEvent *> kept;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // Taken out under the lock and released outside it, so an event destroyed by its last
        // Release does not run its destruction while m_Lock is held.
        kept.swap(m_Kept);
        m_Ids.clear();
    }
    for (IEvent *event : kept) {
        event->Release();
    }
}
