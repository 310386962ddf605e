// The recording agent's module: the program's class table with the recorders' rows after it.
// This definition of CreateComponentManager takes the place of the program's own; it also starts
// the pool-tag counts of the recorder's Sizes lines.
#include <array>

#include "ChannelRecorder.h"
#include "ComponentFactory.h"
#include "ComponentManager.h"
#include "EcbClassTable.h"
#include "EventRecorder.h"
#include "ServiceName.h"

namespace {

const std::array<ClassTableRow, ECB_CLASS_COUNT + 2> g_RecordingClassTable = [] {
    std::array<ClassTableRow, ECB_CLASS_COUNT + 2> rows{};
    for (size_t i = 0; i < ECB_CLASS_COUNT; i++) {
        rows[i] = EcbClassTable[i];
    }
    rows[ECB_CLASS_COUNT] = {CLSID_EventRecorder, 0, InitializingFactory<EventRecorder>};
    rows[ECB_CLASS_COUNT + 1] = {CLSID_ChannelRecorder, 0, SingletonFactory<ChannelRecorder>};
    return rows;
}();

STATUS RecordingCreateClassInstance(ComponentContext *owner, ULONG classIndex, uint32_t interfaceId,
                                    void **object)
{
    return CreateClassInstance(g_RecordingClassTable, owner, classIndex, interfaceId, object);
}

} // namespace

STATUS CreateComponentManager(IComponentManager **manager, ComponentToken *token)
{
    // Before any component allocates under them: the Sizes lines count these tags from the start.
    for (uint32_t tag : RECORDED_POOL_TAGS) {
        PoolTagCounts::Watch(tag);
    }
    static const BuiltInModule program = {AGENT_SERVICE_NAME, g_RecordingClassTable,
                                          RecordingCreateClassInstance, CanUnloadNow};
    return CreateComponentManagerForModule(program, manager, token);
}
