// The steps of agent start and stop that belong to other components, one function each, all
// defined in AgentSteps.cpp as calls into their components.
#pragma once

#include "ComponentModel.h"
#include "Status.h"

class ErrorManager;
class HardwareInfoManager;
class IComponentManager;

namespace AgentSteps {

// The error manager (its own component).
STATUS CreateErrorManager(ErrorManager **errorManager);
void DestroyErrorManager(ErrorManager *errorManager);

// The hardware information manager.
STATUS CreateHardwareInfoManager(HardwareInfoManager **manager);
void DestroyHardwareInfoManager(HardwareInfoManager *manager);

// The component manager: its interface and the creation token it hands out once.
STATUS CreateComponentManager(IComponentManager **manager, ComponentToken *token);
// Drops the reference AgentStart holds (Release through the object's IObject view).
void ReleaseComponentManager(IComponentManager *manager);

// The storage manager's Registry.bin store.
STATUS OpenDefaultRegistryStore();
void CloseRegistryStore();
void ShutdownStorageManager();

// The configuration manager: builds and activates the first event bus on Initialize; Finalize
// retires every bus and stops its loader thread.
STATUS InitializeConfigurationManager(ErrorManager *errorManager, IComponentManager *manager,
                                      ComponentToken token);
void FinalizeConfigurationManager();

// The update actor's hooks around start and stop, and the exit handler that starts a newly
// installed program after a self-update.
void OnAgentStarted();
void OnAgentStartFailed();
void OnAgentStopping();
void ExecIfNeeded();

} // namespace AgentSteps
