// The agent's exit handler of the earlier release: the stop, the stopping notice and the settings
// store. The storage manager is left set up: the process ends with it.
#include "AgentInit.h"
#include "AgentSteps.h"
#include "SimpleStore.h"

void ShutdownAgent()
{
    AgentStop();
    AgentSteps::OnAgentStopping();
    CloseSimpleStore();
}
