// Where sockets and the cloud link get the containment policy from. The program installs the
// source that creates the policy manager; until one is installed they run without a policy,
// as on a host that is never contained. Tests install a stand-in.
#pragma once

#include "INetworkPolicyManager.h"

// On success *policy holds a reference, or null when the host has no policy.
typedef STATUS (*NetworkPolicySource)(void *owner, INetworkPolicyManager **policy);

// Null restores "no policy".
void SetNetworkPolicySource(NetworkPolicySource source);
STATUS AcquireNetworkPolicyManager(void *owner, INetworkPolicyManager **policy);

// Whether a socket opens its local port in the policy before it connects: while rules that would
// block the connection are in force.
bool PolicyHolesNeeded(INetworkPolicyManager *policy);
