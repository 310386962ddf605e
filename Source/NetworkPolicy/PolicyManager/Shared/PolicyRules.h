// Rules the policy manager builds besides the built-in sets.
#pragma once

#include "NpmRule.h"

// Allow TCP on one port (host order) of the local or the remote side, both directions.
NpmRule TcpPortRule(bool local, uint16_t port, uint16_t family);
// Allow everything to and from one remote network (address in network order).
NpmRule WhitelistRule(uint16_t family, const uint8_t *address, uint8_t prefix);
// The shape of a whitelist rule as it comes back from the kernel.
bool IsWhitelistRule(const NpmRule &rule);
