/*
 * Takes a bus from a class table and a configuration source to a running service, then takes it
 * down again. The constructor goes on to each stage only if the one before succeeded and leaves
 * the outcome in m_Status, so callers check Built() before using the bus. The module callbacks
 * carry no instance, so they reach the live object through two file-level pointers.
 */
#include "ModuleBus.h"

#include <chrono>
#include <thread>

#include "ComponentFactory.h"
#include "ComponentManager.h"
#include "EventBus.h"
#include "HostServices.h"
#include "ServiceName.h"

namespace {
ModuleBus *g_Live = nullptr;
std::vector<ClassTableRow> *g_LiveClasses = nullptr;

bool CanUnload()
{
    return true;
}
} // namespace

STATUS ModuleBus::CreateModuleClass(ComponentContext *owner, ULONG classIndex, uint32_t interfaceId,
                                    void **object)
{
    return CreateClassInstance(*g_LiveClasses, owner, classIndex, interfaceId, object);
}

STATUS ModuleBus::CurrentBus(ComponentContext *context, uint32_t interfaceId, void **object)
{
    *object = nullptr;
    // A null context accepts whichever bus is live; any other must be the very context this bus
    // was built under.
    if (g_Live == nullptr || g_Live->m_Bus == nullptr ||
        (context != nullptr && context != g_Live->m_Context)) {
        return STATUS_QV_NO_ACTIVE_BUS;
    }
    return g_Live->m_Bus->QueryInterface(interfaceId, object);
}

ModuleBus::ModuleBus(std::vector<ClassTableRow> classes, const Json &source) : m_Classes(std::move(classes))
{
    m_Classes.insert(m_Classes.begin(), ClassTableRow{CLSID_EventBus, 0, PlainFactory<EventBus>});
    g_Live = this;
    g_LiveClasses = &m_Classes;
    static BuiltInModule module;
    // Static, so the descriptor outlives this constructor, and assigned afresh so that a later bus
    // in the same process brings its own class table.
    module = BuiltInModule{AGENT_SERVICE_NAME, m_Classes, CreateModuleClass, CanUnload};
    m_Status = CreateComponentManagerForModule(module, &m_Manager, &m_Token);
    if (QV_FAILED(m_Status)) {
        return;
    }
    m_Blob = std::make_unique<FixedUpCopy>(CompileSample(source));
    if (!m_Blob->Valid()) {
        m_Status = STATUS_QV_INVALID_CONTENT;
        return;
    }
    const ConfigRoot &root = m_Blob->Root();
    m_Status = m_Manager->InitializeComponents(&root, &m_Context);
    if (QV_SUCCESS(m_Status)) {
        m_Status = m_Manager->CreateInstanceWithLicense(
            m_Token, m_Context, CLSID_EventBus, IID_IEventBusPrivate, reinterpret_cast<void **>(&m_Private));
    }
    // With m_Private null the destructor skips the bus and only undoes the context and the
    // manager.
    if (QV_FAILED(m_Status)) {
        m_Private = nullptr;
        return;
    }
    m_Status = m_Private->InitializeEventBus(m_Manager, m_Token, m_Context, &root.Bus, root.SingletonCount,
                                             root.Singletons.Get(), &root.Manifest, &root);
    if (QV_SUCCESS(m_Status)) {
        m_Private->CommitSingletons(true);
        m_Private->MarkCurrent();
        QueryInterfaceAs(m_Private, &m_Bus);
        m_Bus->Release(); // the private view's reference is the one held
        InstallEventBusService(CurrentBus);
    }
}

ModuleBus::~ModuleBus()
{
    // Withdrawn first, so that no new lookup through the service takes a reference while the count
    // is waited down.
    InstallEventBusService(nullptr);
    if (m_Private != nullptr) {
        if (m_Activated) {
            m_Private->Deactivate();
        }
        m_Private->SignalBusStop();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The wait ends once only m_Private's reference is left, or after 20 seconds, when the
        // Release below reports the leftover count as a test failure instead of hanging.
        while (m_Private->GetRefCount() != 1 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(m_Private->Release(), 0) << "someone still holds the bus";
    }
    // The context goes only after the bus that was initialized with it, and the manager last
    // because it uninitializes the context.
    if (m_Context != nullptr) {
        m_Manager->UninitializeComponents(m_Context);
    }
    if (m_Manager != nullptr) {
        m_Manager->Release();
    }
    g_Live = nullptr;
    g_LiveClasses = nullptr;
}

::testing::AssertionResult ModuleBus::Built() const
{
    if (QV_SUCCESS(m_Status) && m_Bus != nullptr) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "building the bus: status 0x" << std::hex << m_Status;
}

// Call only once Built() succeeds, as m_Private is not checked here. The destructor calls
// Deactivate only if this succeeded.
STATUS ModuleBus::Activate()
{
    STATUS status = m_Private->Activate();
    m_Activated = QV_SUCCESS(status);
    return status;
}

IEvent *ModuleBus::NewEvent(uint32_t eventId, const FieldPair *fields)
{
    IPopulateEvent *populate = Create<IPopulateEvent>(CLSID_PopulateEvent);
    EXPECT_NE(populate, nullptr) << "the test's module makes no event records";
    if (populate == nullptr) {
        return nullptr;
    }
    IEvent *event = nullptr;
    STATUS status = populate->FastPopulate(eventId, m_Bus, &event, fields);
    populate->Release();
    EXPECT_EQ(status, STATUS_SUCCESS) << "event 0x" << std::hex << eventId;
    return QV_SUCCESS(status) ? event : nullptr;
}
