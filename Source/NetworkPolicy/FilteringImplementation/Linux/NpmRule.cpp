/*
 * Fills, compares and classifies policy rules, whose unused bytes are zeroed at the start so that
 * whole rules can be compared as raw memory.
 */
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
    // Length is checked against the struct before memcmp uses it, so an oversized value gives
    // false instead of a read past the end.
    return a->Length == b->Length && a->Length <= sizeof(NpmRule) && std::memcmp(a, b, a->Length) == 0;
}

void StartNpmRule(NpmRule *rule)
{
    InitializeNpmRule(rule, NPM_RULE_LENGTH);
    rule->Class = NPM_RULE_CLASS;
}

// Sets both ends of the port range, making it a single port.
void SetNpmRulePort(NpmRule *rule, bool local, uint16_t port)
{
    (local ? rule->Local : rule->Remote).Port = port;
    (local ? rule->LocalPortHigh : rule->RemotePortHigh) = port;
}

bool NpmRuleExtrasEqual(const NpmRule &a, const NpmRule &b)
{
    return a.Class == b.Class && std::memcmp(a.Reserved1, b.Reserved1, sizeof(a.Reserved1)) == 0 &&
           std::memcmp(a.Reserved2, b.Reserved2, sizeof(a.Reserved2)) == 0 &&
           std::memcmp(a.Reserved3, b.Reserved3, sizeof(a.Reserved3)) == 0 &&
           a.LocalPortHigh == b.LocalPortHigh && a.RemotePortHigh == b.RemotePortHigh;
}

bool IsSystemNpmRule(const NpmRule &rule)
{
    return rule.Class == NPM_RULE_CLASS;
}
