// The component manager over the program's own class table, in a file of its own: a test program
// that adds rows to the table links its own definition in place of this one.
#include "ComponentManager.h"
#include "EcbClassTable.h"
#include "ServiceName.h"

STATUS CreateComponentManager(IComponentManager **manager, ComponentToken *token)
{
    static const BuiltInModule program = {AGENT_SERVICE_NAME, EcbClassTable, ModuleCreateClassInstance,
                                          CanUnloadNow};
    return CreateComponentManagerForModule(program, manager, token);
}
