/*
 * Routes host service calls through three process-wide atomic pointers, which the components
 * behind them set and clear at run time. Release stores pair with acquire loads, so a thread that
 * sees a pointer also sees what was written before it was published.
 */
#include "HostServices.h"

#include <atomic>

#include "IComponentManager.h"
#include "IErrorManager.h"
#include "Trace.h"

namespace {
void *NoErrorManager(uint32_t)
{
    QV_TRACE(TRACE_ERROR, FAC_ERROR_MANAGER, "GetErrorManager is not initialized yet.");
    return nullptr;
}

STATUS NoEventBus(ComponentContext *, uint32_t, void **object)
{
    *object = nullptr;
    QV_TRACE(TRACE_WARNING, FAC_CONFIGURATION, "Current EventBus requested but none is active");
    return STATUS_QV_NO_ACTIVE_BUS;
}

// Both services start with a fallback and are never set to null, so callers invoke them without a
// check; only the manager pointer can be null.
std::atomic<ErrorManagerService> g_ErrorManagerService{NoErrorManager};
std::atomic<EventBusService> g_EventBusService{NoEventBus};
std::atomic<IComponentManager *> g_ComponentManager{nullptr};
} // namespace

void *HostServices::GetErrorManager(uint32_t interfaceId)
{
    return g_ErrorManagerService.load(std::memory_order_acquire)(interfaceId);
}

void HostServices::ReportError(uint32_t facility, STATUS status, uint32_t line, uint64_t parameter1)
{
    auto *errors = static_cast<IErrorManager *>(GetErrorManager(IID_IErrorManager));
    if (errors != nullptr) {
        errors->ReportError(facility, status, 0, line, parameter1, 0, 0);
    }
}

STATUS HostServices::GetEventBusByContext(ComponentContext *context, uint32_t interfaceId, void **object)
{
    return g_EventBusService.load(std::memory_order_acquire)(context, interfaceId, object);
}

STATUS HostServices::CreateInstance(ComponentContext *context, uint32_t classId, uint32_t interfaceId,
                                    void **object)
{
    IComponentManager *manager = g_ComponentManager.load(std::memory_order_acquire);
    if (manager == nullptr) {
        *object = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER, "Component Manager does not exist.");
        return STATUS_UNSUCCESSFUL;
    }
    // The null token means a class id with bit 31 set is refused with 0xC0000022.
    return manager->CreateInstanceWithLicense(nullptr, context, classId, interfaceId, object);
}

void InstallErrorManagerService(ErrorManagerService service)
{
    g_ErrorManagerService.store(service != nullptr ? service : NoErrorManager, std::memory_order_release);
}

void InstallEventBusService(EventBusService service)
{
    g_EventBusService.store(service != nullptr ? service : NoEventBus, std::memory_order_release);
}

bool PublishComponentManager(IComponentManager *manager)
{
    IComponentManager *expected = nullptr;
    // The exchange succeeds only from null, so of two managers racing to publish, one gets true
    // and the other leaves the pointer unchanged.
    return g_ComponentManager.compare_exchange_strong(expected, manager, std::memory_order_acq_rel);
}

void WithdrawComponentManager(IComponentManager *manager)
{
    // A copy is passed because a failed exchange overwrites it. If A is published and B withdraws,
    // the comparison fails and A stays.
    IComponentManager *expected = manager;
    g_ComponentManager.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}
