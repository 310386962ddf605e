// Hands sockets the process's policy manager (class 1047, made through the component manager)
// from the time the program installs this source until it removes it.
#pragma once

void InstallNetworkPolicySource();
void RemoveNetworkPolicySource();
