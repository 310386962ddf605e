/*
 * Brings the agent's components up one at a time and takes them down again. AgentStart stops at
 * the first step that fails, traces it and returns that step's status, while the objects already
 * made stay in the globals below. AgentStop works from those globals: it releases the objects
 * whose pointers are set and clears the pointers, which is what lets it run again.
 */
#include "AgentInit.h"

#include <atomic>

#include "AgentSteps.h"
#include "QvCallbacks.h"
#include "SimpleStore.h"
#include "Trace.h"

namespace {

// Set on entry to AgentStart and never cleared.
std::atomic<bool> g_Started{false};
// Set once the callback registry exists; cleared by AgentStop.
bool g_CallbacksInitialized = false;

ErrorManager *g_ErrorManager = nullptr;
HardwareInfoManager *g_HardwareInfoManager = nullptr;
IComponentManager *g_ComponentManager = nullptr;
// Filled together with g_ComponentManager and cleared together with it; the configuration manager
// is given both.
ComponentToken g_ComponentManagerToken = nullptr;

// Each start step's failure is logged where it happens and closes the registry store.
STATUS StartFailed(STATUS status)
{
    AgentSteps::CloseRegistryStore();
    return status;
}

} // namespace

STATUS AgentStart()
{
    // Set before the first step, so a start that fails halfway still counts as started and
    // AgentStop does its work.
    g_Started = true;

    STATUS status = InitializeCallbacks();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Can't initialize callbacks: %!STATUS!", status);
        return StartFailed(status);
    }
    g_CallbacksInitialized = true;

    status = AgentSteps::CreateErrorManager(&g_ErrorManager);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Cannot create Error Manager: %!STATUS!.", status);
        return StartFailed(status);
    }

    status = AgentSteps::CreateHardwareInfoManager(&g_HardwareInfoManager);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Cannot create HWIM: %!STATUS!", status);
        return StartFailed(status);
    }

    status = AgentSteps::CreateComponentManager(&g_ComponentManager, &g_ComponentManagerToken);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Cannot create Component Manager: %!STATUS!.", status);
        return StartFailed(status);
    }

    // The store is opened ahead of the configuration manager, and AgentStop closes it after that
    // manager is finalized.
    status = AgentSteps::OpenDefaultRegistryStore();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Failed to open storage: %!STATUS!", status);
        return StartFailed(status);
    }

    status = AgentSteps::InitializeConfigurationManager(g_ErrorManager, g_ComponentManager,
                                                        g_ComponentManagerToken);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_AGENT, "Cannot initialize Configuration Manager: %!STATUS!.", status);
        return StartFailed(status);
    }
    return STATUS_SUCCESS;
}

void AgentStop()
{
    if (!g_Started) {
        return;
    }
    AgentSteps::FinalizeConfigurationManager();
    if (g_ComponentManager != nullptr) {
        AgentSteps::ReleaseComponentManager(g_ComponentManager);
        g_ComponentManager = nullptr;
        g_ComponentManagerToken = nullptr;
    }
    AgentSteps::CloseRegistryStore();
    if (g_ErrorManager != nullptr) {
        AgentSteps::DestroyErrorManager(g_ErrorManager);
        g_ErrorManager = nullptr;
    }
    if (g_HardwareInfoManager != nullptr) {
        AgentSteps::DestroyHardwareInfoManager(g_HardwareInfoManager);
        g_HardwareInfoManager = nullptr;
    }
    // Callbacks were the first thing set up and go last, once the managers are gone. The flag
    // keeps UninitializeCallbacks from running when InitializeCallbacks failed or a stop has
    // already undone it.
    if (g_CallbacksInitialized) {
        UninitializeCallbacks();
        g_CallbacksInitialized = false;
    }
}
