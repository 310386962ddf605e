// The policy rule record as this release lays it out: 64 bytes, the two endpoints, the two prefix
// lengths, protocol (0 any), direction and action, then three zero bytes. No port ranges, length
// or rule class. Included by NpmRule.h, after the endpoint.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t NPM_PROTOCOL_ANY = 0;

struct NpmRule {
    NpmEndpoint Local;
    NpmEndpoint Remote;
    uint8_t LocalPrefix;
    uint8_t RemotePrefix;
    uint8_t Protocol;
    uint8_t Direction;
    uint8_t Action;
    uint8_t Padding[3]; // zero
};

static_assert(sizeof(NpmRule) == 64);
static_assert(offsetof(NpmRule, Remote) == 28 && offsetof(NpmRule, LocalPrefix) == 56);
static_assert(offsetof(NpmRule, Protocol) == 58 && offsetof(NpmRule, Action) == 60);
