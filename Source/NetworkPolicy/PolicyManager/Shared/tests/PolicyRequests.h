// How this build reaches its policy stack: a containment request goes to the manager, the actor
// the bus routes it to; a filtering implementation is made for a policy manager.
#pragma once

#include "NetworkPolicyManager.h"

namespace policy_test {
inline STATUS DeliverRequest(NetworkPolicyManager *manager, DispatchContext *dispatch, IEvent *request)
{
    return manager->ProcessEvent(dispatch, request, 0);
}

// A filtering implementation of the test's own, beside the manager's.
inline STATUS CreateStandaloneNfi(INetworkFilteringImplementation **nfi)
{
    return CreateFilteringImplementation(nullptr, nullptr, nfi);
}
} // namespace policy_test
