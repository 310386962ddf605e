// The containment rule store: the file that keeps the rule set last written to the containment
// module, so a contained host comes back contained after a reboot or a module reload. The body is
// the module's own NfreIpRulesBuffer, framed by a header and a footer that catch foreign or
// truncated files.
#pragma once

#include <cstdint>

#include "Pool.h"
#include "RtlTypes.h"
#include "Status.h"
#include "nfre_rule.h"

// Tag of the body handed out by LoadNetworkContainRules; the caller frees it with this tag.
inline constexpr uint32_t NETCONTAIN_STORE_POOL_TAG = PoolTag("NcSt");

// Writes the store from an NfreIpRulesBuffer of `length` bytes. The new file replaces the old one
// only once it is complete on disk: a failure leaves the previous store in place. Length 0
// deletes the store and gives STATUS_INVALID_PARAMETER.
STATUS StoreNetworkContainRules(const void *buffer, uint32_t length);

// Reads and checks the store. A missing store is an empty rule set (null buffer, length 0, count
// 0, version 1) and success; a damaged one gives STATUS_UNSUCCESSFUL or STATUS_FILE_CORRUPT_ERROR
// and no rules.
STATUS LoadNetworkContainRules(void **buffer, uint32_t *length, uint32_t *ruleCount, uint32_t *version);

// Checks the frame of an open store (size, header, version, body length, footer) and leaves the
// file positioned at the body length.
STATUS IsNetworkContainmentRuleStoreValid(int file);

// The same operations on an explicit path (the functions above use the store in the install
// directory).
STATUS StoreNetworkContainRulesAt(PCUNICODE_STRING path, const void *buffer, uint32_t length);
STATUS LoadNetworkContainRulesFrom(PCUNICODE_STRING path, void **buffer, uint32_t *length,
                                   uint32_t *ruleCount, uint32_t *version);
