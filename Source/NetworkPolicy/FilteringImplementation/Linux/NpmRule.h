// The policy form of a network rule, shared by the policy manager, the filtering implementation
// and the rule proxy. Ports and addresses are in network byte order, the other multi-byte fields
// little-endian (host order here).
#pragma once

#include <cstddef>
#include <cstdint>

enum NpmDirection : uint8_t {
    NpmDirectionInbound = 1,
    NpmDirectionOutbound = 2,
    NpmDirectionBoth = 3,
};

enum NpmAction : uint8_t {
    NpmActionAllow = 1,
    NpmActionBlock = 2,
};

inline constexpr uint16_t NPM_FAMILY_ANY = 0;
inline constexpr uint16_t NPM_FAMILY_IPV4 = 2;
inline constexpr uint16_t NPM_FAMILY_IPV6 = 10;

// An endpoint in socket-address form: IPv4 uses Address[0..3] (the bytes at offset 4), IPv6 the
// 16 bytes at offset 8 (FlowInfo and ScopeId unused).
struct NpmEndpoint {
    uint16_t Family;
    uint16_t Port; // low end of the range
    union {
        uint8_t V4[4];
        uint32_t FlowInfo;
    };
    uint8_t V6[16];
    uint32_t ScopeId;
};

static_assert(sizeof(NpmEndpoint) == 28);

// The record itself differs between the agent's releases.
#include "NpmRuleLayout.h"

// Equal rules: every byte of the record that counts.
bool NpmRuleEqual(const NpmRule *a, const NpmRule *b);
// A rule as the system builds it (zeroed, protocol any, the system's own rule class), its fields
// still to be set.
void StartNpmRule(NpmRule *rule);
// One side's port (network order) as the whole range of that side.
void SetNpmRulePort(NpmRule *rule, bool local, uint16_t port);
// Equal in what the kernel's form of a rule does not carry (rule class, reserved bytes, the high
// ends of the port ranges).
bool NpmRuleExtrasEqual(const NpmRule &a, const NpmRule &b);
// Not a host-firewall rule: of the class the system builds.
bool IsSystemNpmRule(const NpmRule &rule);
