// How this build reaches its policy stack: a containment request goes through the EventReceiver
// actor, which finds the manager by its class and throws the completion on the bus the host
// services give it; a filtering implementation is made without a manager.
#pragma once

#include "ComponentFactory.h"
#include "ContainmentRequests.h"
#include "NetworkPolicyManager.h"

namespace policy_test {
inline STATUS DeliverRequest(NetworkPolicyManager *, DispatchContext *dispatch, IEvent *request)
{
    IObject *object = nullptr;
    STATUS status = PlainFactory<EventReceiver>(nullptr, &object);
    if (QV_FAILED(status)) {
        return status;
    }
    status = dynamic_cast<EventReceiver *>(object)->ProcessEvent(dispatch, request, 0);
    object->Release();
    return status;
}

// A filtering implementation of the test's own, beside the manager's.
inline STATUS CreateStandaloneNfi(INetworkFilteringImplementation **nfi)
{
    return CreateFilteringImplementation(nullptr, nfi);
}
} // namespace policy_test
