// The host services: what components call without holding the component manager. Two of them are
// answered by components that exist later in the start (the error manager, the configuration
// manager); each installs its answer here when it starts and removes it when it stops, and until
// then the service answers as if that component had none to give.
#pragma once

#include <cstdint>

#include "ComponentModel.h"

class IComponentManager;

namespace HostServices {
// The error manager's interface (no reference taken), or null: for no error manager the line
// "GetErrorManager is not initialized yet." is logged.
void *GetErrorManager(uint32_t interfaceId);
// The interface of the event bus of that context, or of the current bus for a null context; with
// no such bus 0xE003000D.
STATUS GetEventBusByContext(ComponentContext *context, uint32_t interfaceId, void **object);
// ReportError of the error manager (file id 0, the second and third parameters 0); nothing
// beyond GetErrorManager's line when there is none.
void ReportError(uint32_t facility, STATUS status, uint32_t line, uint64_t parameter1);
// CreateInstanceWithLicense of the process's component manager, without the token.
STATUS CreateInstance(ComponentContext *context, uint32_t classId, uint32_t interfaceId, void **object);
} // namespace HostServices

typedef void *(*ErrorManagerService)(uint32_t interfaceId);
typedef STATUS (*EventBusService)(ComponentContext *context, uint32_t interfaceId, void **object);

// Null restores the answer given while the component does not exist.
void InstallErrorManagerService(ErrorManagerService service);
void InstallEventBusService(EventBusService service);

// The process's one component manager, set by compare-and-swap from empty: false when another is
// published. Withdrawing clears it only when it still holds that manager. The pointer carries no
// reference; the manager withdraws itself before it is destroyed.
bool PublishComponentManager(IComponentManager *manager);
void WithdrawComponentManager(IComponentManager *manager);
