// How a containment request reaches the policy manager in this build: the manager is the actor
// the bus routes it to.
#pragma once

#include "NetworkPolicyManager.h"

namespace policy_test {
inline STATUS DeliverRequest(NetworkPolicyManager *manager, DispatchContext *dispatch, IEvent *request)
{
    return manager->ProcessEvent(dispatch, request, 0);
}
} // namespace policy_test
