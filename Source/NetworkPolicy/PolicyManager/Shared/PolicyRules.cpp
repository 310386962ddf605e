// The built-in rules and the rule of one whitelist record.
#include <arpa/inet.h>
#include <cstring>

#include "NetworkPolicyManager.h"
#include "PolicyRules.h"

namespace {
NpmRule Rule(uint8_t protocol, uint8_t direction, uint8_t action)
{
    NpmRule rule;
    StartNpmRule(&rule);
    rule.Protocol = protocol;
    rule.Direction = direction;
    rule.Action = action;
    return rule;
}

// Takes the port in host order and converts it here, so callers must pass 68, not htons(68). The
// family goes on the same side as the port.
void SetPort(NpmRule *rule, bool local, uint16_t family, uint16_t port)
{
    (local ? rule->Local : rule->Remote).Family = family;
    SetNpmRulePort(rule, local, htons(port));
}

// The accessors hand out bare pointers without a length, so a change to either array's size must
// be matched wherever the rules are counted.
struct BuiltInRules {
    NpmRule Containment[4];
    NpmRule Dns[2];

    BuiltInRules()
    {
        Containment[0] = Rule(NPM_PROTOCOL_ANY, NpmDirectionBoth, NpmActionBlock);

        // The host is the DHCP client: its own port is 68 and the server's is 67, in both
        // directions.
        Containment[1] = Rule(17, NpmDirectionBoth, NpmActionAllow);
        SetPort(&Containment[1], true, NPM_FAMILY_IPV4, 68);
        SetPort(&Containment[1], false, NPM_FAMILY_IPV4, 67);

        Containment[2] = Rule(NPM_PROTOCOL_ANY, NpmDirectionBoth, NpmActionAllow);
        for (NpmEndpoint *side : {&Containment[2].Local, &Containment[2].Remote}) {
            side->Family = NPM_FAMILY_IPV4;
            side->V4[0] = 127;
        }
        Containment[2].LocalPrefix = Containment[2].RemotePrefix = 8;

        Containment[3] = Rule(NPM_PROTOCOL_ANY, NpmDirectionBoth, NpmActionAllow);
        for (NpmEndpoint *side : {&Containment[3].Local, &Containment[3].Remote}) {
            side->Family = NPM_FAMILY_IPV6;
            side->V6[15] = 1;
        }
        Containment[3].LocalPrefix = Containment[3].RemotePrefix = 128;

        // The rule engine keeps no connection state: DNS over TCP needs its answers let in too.
        Dns[0] = Rule(6, NpmDirectionBoth, NpmActionAllow);
        SetPort(&Dns[0], false, NPM_FAMILY_IPV4, 53);
        Dns[1] = Rule(17, NpmDirectionBoth, NpmActionAllow);
        SetPort(&Dns[1], false, NPM_FAMILY_IPV4, 53);
    }
};

const BuiltInRules &BuiltIns()
{
    // Built on first use, once even with concurrent callers, and kept until process exit, so the
    // returned pointers stay valid.
    static const BuiltInRules rules;
    return rules;
}
} // namespace

const NpmRule *NetworkPolicyManager::ContainmentRules()
{
    return BuiltIns().Containment;
}

const NpmRule *NetworkPolicyManager::DnsRules()
{
    return BuiltIns().Dns;
}

NpmRule TcpPortRule(bool local, uint16_t port, uint16_t family)
{
    NpmRule rule = Rule(6, NpmDirectionBoth, NpmActionAllow);
    SetPort(&rule, local, family, port);
    return rule;
}

// The address must hold 4 bytes for IPv4; any other family reads 16.
NpmRule WhitelistRule(uint16_t family, const uint8_t *address, uint8_t prefix)
{
    NpmRule rule = Rule(NPM_PROTOCOL_ANY, NpmDirectionBoth, NpmActionAllow);
    rule.Remote.Family = family;
    std::memcpy(family == NPM_FAMILY_IPV4 ? rule.Remote.V4 : rule.Remote.V6, address,
                family == NPM_FAMILY_IPV4 ? 4 : 16);
    rule.RemotePrefix = prefix;
    return rule;
}

// Recognises by shape what WhitelistRule builds, since the rule carries no mark of its origin. The
// built-in rules fall out: block-all by its action, DHCP and DNS by protocol, loopback by its
// local prefix of 8 or 128. A remote prefix of 0 is refused too.
bool IsWhitelistRule(const NpmRule &rule)
{
    static const uint8_t zero[16] = {};
    return rule.Protocol == NPM_PROTOCOL_ANY && rule.Direction == NpmDirectionBoth &&
           rule.Action == NpmActionAllow && IsSystemNpmRule(rule) && rule.LocalPrefix == 0 &&
           std::memcmp(rule.Local.V4, zero, 4) == 0 && std::memcmp(rule.Local.V6, zero, 16) == 0 &&
           rule.Remote.Family != NPM_FAMILY_ANY && rule.RemotePrefix != 0;
}
