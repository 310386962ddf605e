#include "NetworkPolicySource.h"

// Only containment blocks a connection: this release has no host firewall.
bool PolicyHolesNeeded(INetworkPolicyManager *policy)
{
    return policy->IsContained();
}
