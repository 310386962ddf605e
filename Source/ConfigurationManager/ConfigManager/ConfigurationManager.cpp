// The process's one configuration manager: made and published by Initialize, found by the host
// service GetEventBusByContext and by the class factory, dropped by Finalize.
#include "ConfigurationManager.h"

#include <atomic>
#include <cstdarg>

#include <unistd.h>

#include "ConfigValidate.h"
#include "ConfigurationManagerObject.h"
#include "HostServices.h"
#include "IErrorManager.h"
#include "IEvent.h"
#include "Rtl.h"
#include "Trace.h"

namespace {
// Holds at most one manager. Writers store it with release order and readers load it with acquire,
// so whoever finds the pointer also sees the fields that Setup filled in before.
std::atomic<ConfigurationManager *> g_Manager{nullptr};

// The host service while a manager exists. Initialize and Finalize run on agent start and stop,
// while no component can ask, so the pointer is not reference-counted here.
STATUS BusService(ComponentContext *context, uint32_t interfaceId, void **object)
{
    ConfigurationManager *manager = g_Manager.load(std::memory_order_acquire);
    // Without a manager the out pointer is nulled as well, so a caller that tests only the pointer
    // still sees that there is no bus.
    if (manager == nullptr) {
        *object = nullptr;
        QV_TRACE(TRACE_WARNING, FAC_CONFIGURATION, "Current EventBus requested but none is active");
        return STATUS_QV_NO_ACTIVE_BUS;
    }
    return manager->GetEventBusByContext(context, interfaceId, object);
}

// Drops the process's reference; any other still held is a leak worth a line.
void ReleaseManager(ConfigurationManager *manager)
{
    // Both ways to find the manager are closed before the reference goes, because Release may
    // destroy the object.
    InstallEventBusService(nullptr);
    g_Manager.store(nullptr, std::memory_order_release);
    LONG remaining = manager->Release();
    // Release returns the count that is left. One view obtained from the class factory and still
    // held gives "Bad refcount: 1", and the object then lives until that holder lets go.
    if (remaining != 0) {
        QV_TRACE(TRACE_CRITICAL, FAC_CONFIGURATION, "Bad refcount: %d", int(remaining));
    }
}
} // namespace

ConfigurationManager::ConfigurationManager(void *owner) : ObjectBase(owner)
{
    QvInitializeRwLock(&m_BusLock);
    QvInitializeRwLock(&m_LoaderLock);
}

// Runs on the last Release and destroys only the locks. The loader thread and the buses must be
// gone by then, which is the work of Finalize.
ConfigurationManager::~ConfigurationManager()
{
    QvDestroyRwLock(&m_LoaderLock);
    QvDestroyRwLock(&m_BusLock);
    DestroyOwnedMutex(&m_LoadLock);
}

void ConfigurationManager::Setup(IErrorManager *errorManager, IComponentManager *manager,
                                 ComponentToken token, const ConfigurationSources &sources)
{
    m_Sources = sources;
    m_ErrorManager = errorManager;
    // This reference is given back at the end of Finalize. The error manager is stored without
    // one, so it has to outlive this object.
    manager->AddRef();
    m_Manager = manager;
    m_Token = token;
}

void ConfigurationManager::ErrorLog(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // A null error manager is allowed and makes the call do nothing.
    if (m_ErrorManager != nullptr) {
        m_ErrorManager->LogErrorV(TRACE_ERROR, FAC_CONFIGURATION, format, arguments);
    }
    va_end(arguments);
}

STATUS ConfigurationManager::ProcessEvent(DispatchContext *, IEvent *event, ULONG)
{
    // The low 16 bits of an event id are its type: 0x308001D1 gives 0x1D1, which is 465.
    const uint32_t type = event->GetEventId() & 0xFFFF;
    STATUS status = STATUS_SUCCESS;
    if (type == EVENT_TYPE_CONFIG_MODE_SWITCH) {
        status = HandleConfigModeSwitch(event);
    } else if (!m_ReleaseEvents.Handle(type, event, &status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Bad event type: %d", int(type));
        return STATUS_INVALID_PARAMETER;
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Failure handling event %d: %!STATUS!", int(type), status);
    }
    return status;
}

void ConfigurationManager::Finalize()
{
    // The exit flag, the pending request and the started flag change under one hold of the lock.
    // Clearing m_LoaderStarted keeps a second Finalize from waiting for the same thread again.
    QvAcquireRwLockExclusive(&m_LoaderLock);
    m_Exiting = true;
    FreePendingLocked();
    const bool started = m_LoaderStarted;
    m_LoaderStarted = false;
    QvReleaseRwLock(&m_LoaderLock);
    // The wait happens outside the loader lock, since a thread that needs the lock on its way out
    // could otherwise never end.
    if (started) {
        QvWaitForThread(&m_Loader, nullptr);
    }

    // Buses that a load is retiring finish on their own; wait for their slots to empty.
    AcquireOwnedMutex(&m_LoadLock);
    // Each pass retires the lowest slot not yet retiring. With buses in slots 1 and 3, and 3 being
    // retired by a load, the first pass retires 1 and later passes sleep until slot 3 is empty.
    for (;;) {
        int32_t lowest = -1;
        bool retiring = false;
        QvAcquireRwLockExclusive(&m_BusLock);
        for (uint32_t slot = 0; slot < CONFIGURATION_BUS_SLOTS && lowest < 0; slot++) {
            if (m_Slots[slot].Bus != nullptr) {
                retiring |= m_Slots[slot].Retiring;
                if (!m_Slots[slot].Retiring) {
                    lowest = int32_t(slot);
                    m_Slots[slot].Retiring = true;
                }
            }
        }
        // Done in the same lock hold that marks the slot as retiring, so nobody holding the lock
        // sees the current slot retiring here. If no slot was picked, both sides can only be -1
        // and nothing changes.
        if (lowest == int32_t(m_Current)) {
            m_Current = -1;
        }
        QvReleaseRwLock(&m_BusLock);
        if (lowest >= 0) {
            STATUS status = FinalizeBus(uint32_t(lowest));
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "FinalizeBus error: %!STATUS!", status);
            }
        } else if (retiring) {
            // The load lock is dropped during the 10 ms sleep so that a load still at work can
            // take it and finish.
            ReleaseOwnedMutex(&m_LoadLock);
            usleep(10000);
            AcquireOwnedMutex(&m_LoadLock);
        } else {
            break;
        }
    }
    // Goes after the last bus, when no shared component on a bus can still point into the kept
    // configuration.
    ReleaseKeptConfiguration();
    ReleaseOwnedMutex(&m_LoadLock);

    if (m_Manager != nullptr) {
        m_Manager->Release();
        m_Manager = nullptr;
    }
}

STATUS InitializeConfigurationManager(IErrorManager *errorManager, IComponentManager *manager,
                                      ComponentToken token, const ConfigurationSources &sources)
{
    auto *created = new ConfigurationManager(nullptr);
    if (created == nullptr) {
        QV_TRACE(TRACE_CRITICAL, FAC_CONFIGURATION, "Couldn't allocate ConfigurationManager");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->Setup(errorManager, manager, token, sources);
    ConfigurationManager *expected = nullptr;
    // Only the first manager gets in. A later one was never published, so it is finalized and
    // released directly: ReleaseManager would take down the pointer and service of the one in use.
    if (!g_Manager.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
        QV_TRACE(TRACE_CRITICAL, FAC_CONFIGURATION, "Couldn't initialize ConfigurationManager: %!STATUS!",
                 STATUS_ADDRESS_ALREADY_EXISTS);
        created->Finalize();
        created->Release();
        return STATUS_ADDRESS_ALREADY_EXISTS;
    }
    // Installed ahead of the first load, so lookups made while that load builds its bus already
    // reach the manager.
    InstallEventBusService(BusService);

    void *blob = nullptr;
    STATUS status = created->ReadEmbeddedConfig(CONFIG_ZERO_INDEX, &blob);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_INFO, FAC_CONFIGURATION, "Error reading config %d: %x", int(CONFIG_ZERO_INDEX),
                 status);
    } else {
        // The blob is handed over here and is not freed below, even when the load fails.
        status = created->LoadNewConfiguration(blob, nullptr);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Error loading config %d: %!STATUS!",
                     int(CONFIG_ZERO_INDEX), status);
            created->ErrorLog("Error loading config %s %d: %x", "", int(CONFIG_ZERO_INDEX), unsigned(status));
        }
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Initialize failure, calling Finalize: %!STATUS!", status);
        created->ErrorLog("Initilize Configuration failed. %x", unsigned(status));
        created->Finalize();
        QV_TRACE(TRACE_CRITICAL, FAC_CONFIGURATION, "Couldn't initialize ConfigurationManager: %!STATUS!",
                 status);
        ReleaseManager(created);
    }
    return status;
}

void FinalizeConfigurationManager()
{
    ConfigurationManager *manager = g_Manager.load(std::memory_order_acquire);
    if (manager == nullptr) {
        return;
    }
    // Buses retire while the manager can still be found, so components that are stopping can still
    // ask for their bus. Only then is the pointer cleared.
    manager->Finalize();
    ReleaseManager(manager);
}

STATUS LoadConfigurationFromFile(PCUNICODE_STRING path)
{
    ConfigurationManager *manager = g_Manager.load(std::memory_order_acquire);
    if (manager == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Got a config load when we're exiting.");
        return STATUS_UNSUCCESSFUL;
    }
    return manager->LoadConfigurationFromFile(path);
}

STATUS ConfigurationManagerFactory(ComponentContext *, IObject **object)
{
    ConfigurationManager *manager = g_Manager.load(std::memory_order_acquire);
    // A manager that refuses a new reference is treated like no manager at all, and the caller
    // gets null.
    if (manager == nullptr || !manager->TryAddRef()) {
        *object = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    *object = static_cast<IConfigurationManager *>(manager);
    return STATUS_SUCCESS;
}
