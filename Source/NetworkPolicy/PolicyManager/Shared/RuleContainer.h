// Rule containers: reference-counted groups of policy rules that are committed to the filtering
// implementation as one transaction and removed as a whole. Once committed, each entry carries the
// token of its rule in force.
#pragma once

#include <cstdint>

#include "INetworkFilteringImplementation.h"
#include "ListEntry.h"
#include "NpmRule.h"
#include "Pool.h"

inline constexpr uint32_t RULE_CONTAINER_POOL_TAG = PoolTag("NpmC");

enum RuleContainerKind : uint8_t {
    RuleContainerTemporary = 0, // holes
    RuleContainerLongLived = 1, // containment, whitelist, host firewall
};

struct RuleContainerEntry {
    NpmRule *Rule;
    NfiRuleToken *Token;
    bool HasToken;
};

struct RuleContainer {
    LIST_ENTRY Link;
    uint32_t References;
    uint32_t Capacity;
    uint32_t Count;
    uint8_t Kind;
    STATUS Status; // first failure of an add
    uint8_t Id[16];
    bool Committed;
    RuleContainerEntry Entries[1];
};

// Null when the size overflows or memory is short (both logged).
RuleContainer *CreateRuleContainer(uint8_t kind, uint32_t capacity);
// A container of twice the capacity holding the same entries; the old block is freed (its
// entries move). Null (logged) when it cannot be had; the old one is then unchanged.
RuleContainer *CloneRuleContainer(RuleContainer *container);
// Frees the block only: rule copies and tokens must be gone.
void DeleteRuleContainer(RuleContainer *container);

inline RuleContainer *ContainerOfLink(LIST_ENTRY *link)
{
    return reinterpret_cast<RuleContainer *>(reinterpret_cast<char *>(link) - offsetof(RuleContainer, Link));
}
