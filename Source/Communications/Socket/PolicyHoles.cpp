#include "NetworkPolicySource.h"

// Containment and host-firewall rules alike block a connection without its hole.
bool PolicyHolesNeeded(INetworkPolicyManager *policy)
{
    return policy->IsContainedOrHbfw();
}
