#include "NpmRule.h"

#include <cstring>

void InitializeNpmRule(NpmRule *rule, uint32_t length)
{
    std::memset(rule, 0, length);
    rule->Length = length;
    rule->Reserved1[0] = 0xFF;
    rule->Reserved1[1] = 0xFF;
    rule->Protocol = NPM_PROTOCOL_ANY;
}

bool NpmRuleEqual(const NpmRule *a, const NpmRule *b)
{
    return a->Length == b->Length && a->Length <= sizeof(NpmRule) && std::memcmp(a, b, a->Length) == 0;
}
