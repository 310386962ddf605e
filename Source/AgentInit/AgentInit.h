// Agent start and stop: AgentStart creates the process-wide services in their fixed order and
// hands over to the configuration manager, which builds every configured component; AgentStop
// tears them down again. ShutdownAgent is the whole stop the exit handler runs.
#pragma once

#include "Status.h"

// On failure everything made so far is already released or left to AgentStop.
STATUS AgentStart();
// Runs its body only once start was attempted; each handle is released only when present and
// then cleared, so it is safe to call more than once.
void AgentStop();
// AgentStop, the update actor's stop hook, then the settings store and the storage manager.
void ShutdownAgent();
