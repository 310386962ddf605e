// The rule proxy: translates the policy rules (NpmRule) into the containment module's kernel rules
// (NfreIpRule) and back. SetRules writes the whole active set to the module's `rules` file, keeps
// a copy in the rule store and turns the containment switch on (rules present) or off (none);
// GetRules reads the kernel's rules back and merges the pieces SetRules split. One instance per
// process (class 1090).
#pragma once

#include <cstdint>

#include "ComponentContracts.h"
#include "NpmRule.h"
#include "Pool.h"
#include "nfre_rule.h"

// Tag of the arrays GetRules hands out; the caller frees them with it.
inline constexpr uint32_t NETWORK_RULE_PROXY_POOL_TAG = PoolTag("NrPx");

class NetworkRuleProxy : public Implements<ISingleton> {
public:
    explicit NetworkRuleProxy(ComponentContext *) {}

    STATUS SetOwner(ComponentContext *) override { return STATUS_SUCCESS; }

    STATUS SetRules(uint32_t count, const NpmRule *const *rules);
    // *rules (count entries, tag NETWORK_RULE_PROXY_POOL_TAG) or null for none.
    STATUS GetRules(NpmRule **rules, uint32_t *count);

    STATUS WriteRulesToProc(const NfreIpRule *rules, uint32_t count);
    // *rules (tag NETWORK_RULE_PROXY_POOL_TAG) or null for none.
    STATUS ReadRulesFromProc(NfreIpRule **rules, uint32_t *count);

protected:
    ~NetworkRuleProxy() override = default;
};

// The process's proxy with a reference (made on first use).
STATUS GetNetworkRuleProxy(ComponentContext *owner, NetworkRuleProxy **proxy);

// The conversions, one rule at a time (exposed for the tests and the fuzz target).
// Up to four kernel rules for one policy rule, in the order IPv4 inbound, IPv6 inbound, IPv4
// outbound, IPv6 outbound; returns how many.
uint32_t ConvertNpmRule(const NpmRule &rule, NfreIpRule out[4]);
// One kernel rule as a policy rule, endpoints still in kernel order.
void ConvertNfreRule(const NfreIpRule &kernel, NpmRule *rule);
