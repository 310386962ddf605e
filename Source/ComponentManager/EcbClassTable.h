// The program's own module: its class table (every class the agent implements, in the order that
// gives each its index) and the entries the component manager calls on it. The rows are the
// release's own (EcbClassTable.cpp); the entries are shared (ClassTableEntries.cpp).
#pragma once

#include "ComponentModel.h"
#include "RtlTypes.h"
#include "ServiceName.h"

extern const ClassTable EcbClassTable;

// The module's creation entry: row classIndex of the table.
STATUS ModuleCreateClassInstance(ComponentContext *owner, ULONG classIndex, uint32_t interfaceId,
                                 void **object);
// True when no object of the process is alive.
bool CanUnloadNow();
// The storage manager's row: it is made by the storage layer, never through the table.
STATUS StorageManagerFactory(ComponentContext *owner, IObject **object);
