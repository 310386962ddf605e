#include "NpmRule.h"

#include <cstring>

// The whole record, the endpoint bytes a family does not use and the padding included: every rule
// is zeroed before its fields are set.
bool NpmRuleEqual(const NpmRule *a, const NpmRule *b)
{
    return std::memcmp(a, b, sizeof(NpmRule)) == 0;
}

void StartNpmRule(NpmRule *rule)
{
    std::memset(rule, 0, sizeof(NpmRule));
}

void SetNpmRulePort(NpmRule *rule, bool local, uint16_t port)
{
    (local ? rule->Local : rule->Remote).Port = port;
}

bool NpmRuleExtrasEqual(const NpmRule &, const NpmRule &)
{
    return true;
}

bool IsSystemNpmRule(const NpmRule &)
{
    return true;
}
