// The recording agent's module: the program's class table with the recorders' rows after it.
// This definition of CreateComponentManager takes the place of the program's own; it also starts
// the pool-tag counts of the recorder's Sizes lines.
#include <vector>

#include "ChannelRecorder.h"
#include "ComponentFactory.h"
#include "ComponentManager.h"
#include "EcbClassTable.h"
#include "EventRecorder.h"
#include "ServiceName.h"

namespace {

// Made on first use, after the program's table is in place, and never destroyed: threads of the
// agent still create components while exit runs the static destructors.
const std::vector<ClassTableRow> &RecordingClassTable()
{
    static const std::vector<ClassTableRow> &rows = *[] {
        auto *all = new std::vector<ClassTableRow>(EcbClassTable.begin(), EcbClassTable.end());
        all->push_back({CLSID_EventRecorder, 0, InitializingFactory<EventRecorder>});
        all->push_back({CLSID_ChannelRecorder, 0, SingletonFactory<ChannelRecorder>});
        return all;
    }();
    return rows;
}

STATUS RecordingCreateClassInstance(ComponentContext *owner, ULONG classIndex, uint32_t interfaceId,
                                    void **object)
{
    return CreateClassInstance(RecordingClassTable(), owner, classIndex, interfaceId, object);
}

} // namespace

STATUS CreateComponentManager(IComponentManager **manager, ComponentToken *token)
{
    // Before any component allocates under them: the Sizes lines count these tags from the start.
    for (uint32_t tag : RECORDED_POOL_TAGS) {
        PoolTagCounts::Watch(tag);
    }
    static const BuiltInModule program = {AGENT_SERVICE_NAME, RecordingClassTable(),
                                          RecordingCreateClassInstance, CanUnloadNow};
    return CreateComponentManagerForModule(program, manager, token);
}
