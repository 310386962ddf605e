// The agent's start once main has prepared the process: registers the exit handler that stops
// the agent, opens the settings store, sets the trace level and the agent flags, and starts the
// agent.
#pragma once

#include <sys/types.h>

#include "Status.h"

// 0 when the agent runs. On failure the failure is logged, the agent is already shut down and
// the status is returned; main then leaves through _exit, so the exit handler does not run a
// second shutdown.
STATUS MainEntry(pid_t processId, void *reserved);

// The exit handler MainEntry registers: ShutdownAgent, then the lookaside lists' shutdown.
void AgentExitHandler();
