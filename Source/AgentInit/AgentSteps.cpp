/*
 * Passes the agent's start and stop steps on to the global functions of their components. The
 * wrappers share names with those functions, so the leading :: is essential: without it a wrapper
 * would find itself first. Beyond forwarding, the component manager's pair also installs and
 * removes the network policy source, and the configuration manager is given ReadEmbeddedConfig.
 */
#include "AgentSteps.h"

#include "ComponentManager.h"
#include "ConfigZero.h"
#include "ConfigurationManager.h"
#include "ErrorManager.h"
#include "HardwareInfoManager.h"
#include "PolicySource.h"
#include "RegistryProvider.h"
#include "StorageManager.h"
#include "UpdateSwitch.h"

namespace AgentSteps {

STATUS CreateErrorManager(ErrorManager **errorManager)
{
    // Starts as null, and the cast keeps null as null, so the caller gets a null manager if a
    // failed creation sets nothing.
    IErrorManager *created = nullptr;
    STATUS status = ::CreateErrorManager(&created);
    *errorManager = static_cast<ErrorManager *>(created);
    return status;
}

void DestroyErrorManager(ErrorManager *)
{
    ::DestroyErrorManager();
}

STATUS CreateHardwareInfoManager(HardwareInfoManager **manager)
{
    return ::CreateHardwareInfoManager(manager);
}

void DestroyHardwareInfoManager(HardwareInfoManager *)
{
    ::DestroyHardwareInfoManager();
}

STATUS CreateComponentManager(IComponentManager **manager, ComponentToken *token)
{
    STATUS status = ::CreateComponentManager(manager, token);
    // The policy source works through the manager, so it is installed only once there is one.
    if (QV_SUCCESS(status)) {
        // Sockets get the containment policy through the component manager.
        InstallNetworkPolicySource();
    }
    return status;
}

void ReleaseComponentManager(IComponentManager *manager)
{
    // Removed before the release, in the reverse order of creation, so sockets stop asking for
    // policy before this reference to the manager goes.
    RemoveNetworkPolicySource();
    manager->Release();
}

STATUS OpenDefaultRegistryStore()
{
    return ::OpenDefaultRegistryStore();
}

void CloseRegistryStore()
{
    ::CloseRegistryStore();
}

void ShutdownStorageManager()
{
    ::ShutdownStorageManager();
}

STATUS InitializeConfigurationManager(ErrorManager *errorManager, IComponentManager *manager,
                                      ComponentToken token)
{
    return ::InitializeConfigurationManager(errorManager, manager, token, {ReadEmbeddedConfig});
}

void FinalizeConfigurationManager()
{
    ::FinalizeConfigurationManager();
}

// The update step's hooks around start and stop have nothing to do on this platform.
void OnAgentStarted() {}

void OnAgentStartFailed() {}

void OnAgentStopping() {}

void ExecIfNeeded()
{
    ::ExecIfNeeded();
}

} // namespace AgentSteps
