// The configuration manager: the process's one owner of event buses. It builds the first bus from
// the embedded configuration at start, loads later configurations on its loader thread (the new
// bus is activated before the old one retires, and components shared by both carry over), answers
// GetEventBusByContext for every component, and retires every bus at stop.
#pragma once

#include <cstdint>

#include "ComponentModel.h"
#include "IConfigurationManager.h"
#include "RtlTypes.h"
#include "Status.h"

class IComponentManager;
class IErrorManager;

// Where the manager reads the embedded configuration (ReadEmbeddedConfig of ConfigZero; tests
// hand in their own configurations).
typedef STATUS (*EmbeddedConfigReader)(uint32_t index, void **blob);

// What the manager builds buses from: the embedded configuration.
struct ConfigurationSources {
    EmbeddedConfigReader ReadEmbeddedConfig;
};

// Makes the manager, publishes it and loads the embedded configuration; on failure nothing is
// left behind. Called once by agent start.
STATUS InitializeConfigurationManager(IErrorManager *errorManager, IComponentManager *manager,
                                      ComponentToken token, const ConfigurationSources &sources);
// Stops the loader thread, retires every bus in slot order and drops the manager. Safe without
// a manager.
void FinalizeConfigurationManager();

// Queues a fresh copy of the embedded configuration for the loader thread; the path only names
// it (null: the embedded one). Only the latest request not yet taken by the loader survives.
STATUS LoadConfigurationFromFile(PCUNICODE_STRING path);

// The factory of class 0x3EB: the existing manager with a reference, else 0xC0000001.
STATUS ConfigurationManagerFactory(ComponentContext *owner, IObject **object);
