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

inline constexpr uint8_t NPM_PROTOCOL_ANY = 0xFF;
inline constexpr uint8_t NPM_RULE_CLASS = 32;
inline constexpr uint8_t NPM_RULE_CLASS_HBFW = 16;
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

struct NpmRule {
    NpmEndpoint Local;
    NpmEndpoint Remote;
    uint16_t LocalPortHigh;
    uint16_t RemotePortHigh;
    uint8_t LocalPrefix;
    uint8_t RemotePrefix;
    uint8_t Reserved1[2]; // 0xFF each
    uint8_t Reserved2[24];
    uint32_t Length;
    uint8_t Protocol;
    uint8_t Direction;
    uint8_t Action;
    uint8_t Class;
    uint8_t Reserved3[8];
};

static_assert(sizeof(NpmEndpoint) == 28);
static_assert(sizeof(NpmRule) == 104);
static_assert(offsetof(NpmRule, Remote) == 28 && offsetof(NpmRule, LocalPortHigh) == 56);
static_assert(offsetof(NpmRule, LocalPrefix) == 60 && offsetof(NpmRule, Length) == 88);
static_assert(offsetof(NpmRule, Protocol) == 92 && offsetof(NpmRule, Class) == 95);

inline constexpr uint32_t NPM_RULE_LENGTH = sizeof(NpmRule);

// Zeroes the rule, sets its length, the reserved 0xFF bytes and protocol any.
void InitializeNpmRule(NpmRule *rule, uint32_t length);
// Equal length fields and that many equal bytes.
bool NpmRuleEqual(const NpmRule *a, const NpmRule *b);
