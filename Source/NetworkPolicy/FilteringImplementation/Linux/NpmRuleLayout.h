// The policy rule record as this release lays it out: 104 bytes with port ranges, a length and a
// rule class. Included by NpmRule.h, after the endpoint.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t NPM_PROTOCOL_ANY = 0xFF;
inline constexpr uint8_t NPM_RULE_CLASS = 32;
inline constexpr uint8_t NPM_RULE_CLASS_HBFW = 16;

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

static_assert(sizeof(NpmRule) == 104);
static_assert(offsetof(NpmRule, Remote) == 28 && offsetof(NpmRule, LocalPortHigh) == 56);
static_assert(offsetof(NpmRule, LocalPrefix) == 60 && offsetof(NpmRule, Length) == 88);
static_assert(offsetof(NpmRule, Protocol) == 92 && offsetof(NpmRule, Class) == 95);

inline constexpr uint32_t NPM_RULE_LENGTH = sizeof(NpmRule);

// Zeroes the rule, sets its length, the reserved 0xFF bytes and protocol any.
void InitializeNpmRule(NpmRule *rule, uint32_t length);
