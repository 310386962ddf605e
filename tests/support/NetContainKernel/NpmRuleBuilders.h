// Policy rules from readable fields for the policy stack's tests.
#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <stdexcept>
#include <string>

#include "NpmRule.h"

namespace npm_test {

struct Side {
    uint16_t Family = NPM_FAMILY_ANY;
    std::string Address; // "" for none
    uint8_t Prefix = 0;
    uint16_t Port = 0; // host order
};

// The family comes from the Side, not from the text: an IPv6 literal with the family left at its
// default is parsed as IPv4 and throws. An empty address leaves the endpoint's address bytes as
// they were.
inline void FillSide(const Side &side, NpmEndpoint *endpoint, uint8_t *prefix)
{
    endpoint->Family = side.Family;
    endpoint->Port = htons(side.Port);
    if (!side.Address.empty()) {
        const bool v6 = side.Family == NPM_FAMILY_IPV6;
        if (inet_pton(v6 ? AF_INET6 : AF_INET, side.Address.c_str(), v6 ? endpoint->V6 : endpoint->V4) != 1) {
            throw std::invalid_argument("bad address " + side.Address);
        }
    }
    *prefix = side.Prefix;
}

inline NpmRule MakeRule(const Side &local, const Side &remote, uint8_t protocol, uint8_t direction,
                        uint8_t action)
{
    NpmRule rule;
    // Must run before FillSide, which writes no address when none is given.
    StartNpmRule(&rule);
    FillSide(local, &rule.Local, &rule.LocalPrefix);
    FillSide(remote, &rule.Remote, &rule.RemotePrefix);
    // The ports are already in network order here, since FillSide converted them.
    SetNpmRulePort(&rule, true, rule.Local.Port);
    SetNpmRulePort(&rule, false, rule.Remote.Port);
    rule.Protocol = protocol;
    rule.Direction = direction;
    rule.Action = action;
    return rule;
}

} // namespace npm_test
