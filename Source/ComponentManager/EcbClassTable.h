// The program's own module: its class table (every class the agent implements, in the order that
// gives each its index) and the entries the component manager calls on it.
#pragma once

#include "ComponentModel.h"
#include "RtlTypes.h"
#include "ServiceName.h"

inline constexpr size_t ECB_CLASS_COUNT = 49;
extern const ClassTableRow EcbClassTable[ECB_CLASS_COUNT];

// The module's creation entry: row classIndex of the table.
STATUS ModuleCreateClassInstance(ComponentContext *owner, ULONG classIndex, uint32_t interfaceId,
                                 void **object);
// True when no object of the process is alive.
bool CanUnloadNow();
