// The component manager: the process's one registry of classes. It keeps the modules that
// implement classes (on this platform only the program itself, the built-in module, exists;
// loading any other fails), turns a configuration's module records into a ComponentContext and
// creates objects by class id under a context, guarding restricted classes with its token.
#pragma once

#include "ComponentModel.h"
#include "IComponentManager.h"

typedef STATUS (*ModuleCreateInstanceRoutine)(ComponentContext *owner, ULONG classIndex, uint32_t interfaceId,
                                              void **object);
typedef bool (*ModuleCanUnloadNowRoutine)();

// What the manager needs of the built-in module.
struct BuiltInModule {
    // Its name, which a configuration's module record names it by (compared without regard to case).
    const WCHAR *ServiceName;
    ClassTable Classes;
    ModuleCreateInstanceRoutine CreateInstance;
    ModuleCanUnloadNowRoutine CanUnloadNow;
};

// Makes the single manager over the given built-in module and publishes it for the host
// services; hands out its interface and its creation token. 0xC000020A when a manager exists.
// Its failures go to the trace log; it needs no error manager.
STATUS CreateComponentManagerForModule(const BuiltInModule &module, IComponentManager **manager,
                                       ComponentToken *token);

// The same for the program's own class table (EcbClassTable.h).
STATUS CreateComponentManager(IComponentManager **manager, ComponentToken *token);
