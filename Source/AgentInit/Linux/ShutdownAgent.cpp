// The agent's exit handler of this release: the stop, the stopping notice, the settings store, and
// the storage manager torn down last.
#include "AgentInit.h"
#include "AgentSteps.h"
#include "SimpleStore.h"

void ShutdownAgent()
{
    AgentStop();
    AgentSteps::OnAgentStopping();
    CloseSimpleStore();
    AgentSteps::ShutdownStorageManager();
}
