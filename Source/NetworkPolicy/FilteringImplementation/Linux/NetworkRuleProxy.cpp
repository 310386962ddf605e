/*
 * Moves the filtering rule set between its policy form and the kernel's rules file. SetRules
 * expands each policy rule into up to four pieces, reads the set in force, writes the new one
 * whole and only then turns the switch, putting the old set back if the switch fails. GetRules
 * reads the pieces, converts them one by one and merges those that differ only in direction or
 * family. It exchanges the endpoints of inbound results last, because only the merge shows which
 * rules cover both directions. No rules are held in memory between calls.
 */
#include "NetworkRuleProxy.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <utility>

#include "ComponentFactory.h"
#include "KernelModuleLoader.h"
#include "NetContainStore.h"
#include "RuleFileIo.h"
#include "Trace.h"

namespace {
// The first read's size: the header and 40 rules fit.
constexpr size_t kFirstReadSize = 3852;
// The rule count may grow between two reads, so a buffer sized from one answer can be too small
// for the next. If the last read still brings only the header with a nonzero count, the length
// check after the loop turns it into a failure.
constexpr int kMaxReads = 3;

// Moves addresses, families, low ports and prefixes, but leaves LocalPortHigh and RemotePortHigh
// where they are. FillKernelRule does not read the high ports; GetRules must set them again after
// calling this.
void ExchangeEndpoints(NpmRule *rule)
{
    std::swap(rule->Local, rule->Remote);
    std::swap(rule->LocalPrefix, rule->RemotePrefix);
}

// The prefix's leading one bits over `bytes` bytes.
void PrefixToMask(uint8_t prefix, size_t bytes, uint8_t *mask)
{
    // Clamped to the address width: a prefix of 40 on a 4-byte address acts as 32.
    size_t bits = std::min<size_t>(prefix, bytes * 8);
    for (size_t i = 0; i<bytes; i++, bits = bits> 8 ? bits - 8 : 0) {
        // A prefix of 20 over 4 bytes gives FF, FF, F0, 00: the third byte has 4 bits left and
        // 0xFF00 >> 4 ends in F0, while 0 bits left gives 00.
        mask[i] = bits >= 8 ? 0xFF : uint8_t(0xFF00u >> bits);
    }
}

// Counts one bits from the top and stops at the first zero, so FF FF F0 00 gives 20. One bits
// after a gap are ignored.
uint8_t MaskToPrefix(const uint8_t *mask, size_t bytes)
{
    uint8_t prefix = 0;
    for (size_t i = 0; i < bytes; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            if ((mask[i] >> bit & 1) == 0) {
                return prefix;
            }
            prefix++;
        }
    }
    return prefix;
}

// Address and mask are written only if the endpoint has the family asked for. Otherwise they keep
// the caller's zeros, and a zero mask reads back as prefix 0. The port is copied either way.
void ConvertEndpoint(const NpmEndpoint &endpoint, uint8_t prefix, uint16_t family, uint8_t *address,
                     uint8_t *mask, uint16_t *port)
{
    const bool v4 = family == NPM_FAMILY_IPV4;
    const size_t bytes = v4 ? 4 : NFRE_ADDRESS_SIZE;
    if (endpoint.Family == family) {
        std::memcpy(address, v4 ? endpoint.V4 : endpoint.V6, bytes);
        PrefixToMask(prefix, bytes, mask);
    }
    *port = endpoint.Port;
}

void FillKernelRule(const NpmRule &rule, uint16_t family, uint8_t direction, NfreIpRule *out)
{
    // ConvertEndpoint relies on this: an IPv4 address fills only the first 4 bytes, and an
    // endpoint of another family fills none.
    std::memset(out, 0, sizeof(*out));
    if (rule.Action == NpmActionAllow || rule.Action == NpmActionBlock) {
        out->Action = rule.Action == NpmActionAllow ? NFRE_ACTION_ALLOW : NFRE_ACTION_BLOCK;
    } else {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Invalid NpmAction: %u\n", unsigned(rule.Action));
        // The piece is still made and counted, so a rule with an unknown action reaches the kernel
        // marked invalid instead of vanishing from the list.
        out->Action = NFRE_ACTION_INVALID;
    }
    out->Direction = direction;
    out->Family = family;
    out->Protocol = rule.Protocol == NPM_PROTOCOL_ANY ? 0 : rule.Protocol;
    ConvertEndpoint(rule.Local, rule.LocalPrefix, family, out->LocalAddress, out->LocalMask, &out->LocalPort);
    ConvertEndpoint(rule.Remote, rule.RemotePrefix, family, out->RemoteAddress, out->RemoteMask,
                    &out->RemotePort);
}

// The fields two kernel pieces of one policy rule share (see MergeRules).
bool SamePolicyRule(const NpmRule &a, const NpmRule &b)
{
    auto sameSide = [](const NpmEndpoint &x, const NpmEndpoint &y, uint8_t prefix) {
        // With prefix 0 the family and address do not matter, which lets the IPv4 and IPv6 halves
        // of a rule without addresses match. With a longer prefix both must agree, so such a rule
        // folds only across directions, which are not compared.
        return prefix == 0 || (x.Family == y.Family && std::memcmp(x.V6, y.V6, sizeof(x.V6)) == 0 &&
                               std::memcmp(x.V4, y.V4, sizeof(x.V4)) == 0);
    };
    return a.Action == b.Action && a.Protocol == b.Protocol && NpmRuleExtrasEqual(a, b) &&
           a.Local.Port == b.Local.Port && a.Remote.Port == b.Remote.Port && a.LocalPrefix == b.LocalPrefix &&
           a.RemotePrefix == b.RemotePrefix && sameSide(a.Local, b.Local, a.LocalPrefix) &&
           sameSide(a.Remote, b.Remote, a.RemotePrefix);
}

// A hash of exactly the fields SamePolicyRule compares, so equal pieces land in one bucket.
uint64_t PolicyRuleHash(const NpmRule &rule)
{
    // Families and the fields of NpmRuleExtrasEqual stay out of the hash. Omitting a compared
    // field only lengthens a chain, but mixing in one that may differ between matching pieces
    // would part them into different buckets, and they would not merge.
    uint64_t hash = 1469598103934665603ull;
    auto mix = [&hash](const void *data, size_t size) {
        for (size_t i = 0; i < size; i++) {
            hash = (hash ^ static_cast<const uint8_t *>(data)[i]) * 1099511628211ull;
        }
    };
    mix(&rule.Action, 1);
    mix(&rule.Protocol, 1);
    mix(&rule.Local.Port, 2);
    mix(&rule.Remote.Port, 2);
    mix(&rule.LocalPrefix, 2);
    // Follows the prefix 0 exception in SamePolicyRule: an address ignored there must not
    // influence the bucket here.
    if (rule.LocalPrefix != 0) {
        mix(rule.Local.V6, sizeof(rule.Local.V6));
        mix(rule.Local.V4, sizeof(rule.Local.V4));
    }
    if (rule.RemotePrefix != 0) {
        mix(rule.Remote.V6, sizeof(rule.Remote.V6));
        mix(rule.Remote.V4, sizeof(rule.Remote.V4));
    }
    return hash;
}

// Widens the earlier rule to cover the piece. For a four-piece rule, IPv4 inbound plus IPv6
// inbound gives any family inbound, IPv4 outbound turns that into both directions, and IPv6
// outbound changes nothing more. An exact duplicate also leaves the rule as it is.
void Fold(NpmRule *into, const NpmRule &piece)
{
    const auto opposite = [](unsigned a, unsigned b, unsigned x, unsigned y) {
        return (a == x && b == y) || (a == y && b == x);
    };
    if (opposite(into->Direction, piece.Direction, NpmDirectionInbound, NpmDirectionOutbound)) {
        into->Direction = NpmDirectionBoth;
    }
    if (opposite(into->Local.Family, piece.Local.Family, NPM_FAMILY_IPV4, NPM_FAMILY_IPV6)) {
        into->Local.Family = NPM_FAMILY_ANY;
        into->Remote.Family = NPM_FAMILY_ANY;
    }
}

// Folds every later piece into the first earlier rule it matches, keeping the order of the
// survivors; returns their number. Open hashing over the survivors keeps this linear.
STATUS MergeRules(NpmRule *rules, uint32_t count, uint32_t *kept)
{
    // The bucket count stays a power of two, so that a mask can pick the bucket, and is at least
    // twice the rule count: 40 rules get 128 buckets.
    size_t buckets = 16;
    while (buckets < size_t(count) * 2) {
        buckets *= 2;
    }
    // One block holds both arrays: the bucket heads, then one chain link per possible survivor.
    // UINT32_MAX ends a chain.
    auto *heads = static_cast<uint32_t *>(
        AllocatePool(PagedPool, (buckets + count) * sizeof(uint32_t), NETWORK_RULE_PROXY_POOL_TAG));
    if (heads == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    uint32_t *next = heads + buckets;
    std::fill(heads, heads + buckets, UINT32_MAX);
    uint32_t out = 0;
    for (uint32_t i = 0; i < count; i++) {
        const size_t bucket = PolicyRuleHash(rules[i]) & (buckets - 1);
        uint32_t at = heads[bucket];
        while (at != UINT32_MAX && !SamePolicyRule(rules[at], rules[i])) {
            at = next[at];
        }
        if (at != UINT32_MAX) {
            // Folding in place keeps the chains valid, since Fold changes only the direction and
            // the families, which PolicyRuleHash leaves out.
            Fold(&rules[at], rules[i]);
            continue;
        }
        // The list is compacted in place: out never exceeds i, so this overwrites only entries
        // already handled.
        rules[out] = rules[i];
        next[out] = heads[bucket];
        heads[bucket] = out;
        out++;
    }
    FreePool(heads, NETWORK_RULE_PROXY_POOL_TAG);
    *kept = out;
    return STATUS_SUCCESS;
}
// Turns the containment switch to follow the set just written: on with rules, off without.
STATUS SwitchForRules(uint32_t count)
{
    STATUS status = count != 0 ? EnableNetworkContainment() : DisableNetworkContainment();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY,
                 count != 0 ? "Failed to enable network containment %!STATUS!\n"
                            : "Failed to disable network containment %!STATUS!\n",
                 status);
    }
    return status;
}
} // namespace

uint32_t ConvertNpmRule(const NpmRule &policy, NfreIpRule out[4])
{
    NpmRule rule = policy;
    if (rule.Direction == NpmDirectionInbound) {
        // An inbound rule has its sides exchanged for the kernel: local port 443 in the policy
        // becomes RemotePort 443. A rule for both directions is not exchanged, and its two pieces
        // carry the endpoints as given.
        ExchangeEndpoints(&rule);
    }
    // One family serves both sides, taken from the local endpoint unless that is open. If both are
    // open, the rule is split into an IPv4 and an IPv6 piece, and ConvertEndpoint then copies no
    // address into either.
    const uint16_t family = rule.Local.Family != NPM_FAMILY_ANY ? rule.Local.Family : rule.Remote.Family;
    rule.Local.Family = family;
    rule.Remote.Family = family;

    uint16_t families[2] = {family, 0};
    uint32_t familyCount = 1;
    if (family == NPM_FAMILY_ANY) {
        families[0] = NPM_FAMILY_IPV4;
        families[1] = NPM_FAMILY_IPV6;
        familyCount = 2;
    }
    uint8_t directions[2];
    uint32_t directionCount = 1;
    switch (rule.Direction) {
    case NpmDirectionInbound:
        directions[0] = NFRE_DIRECTION_INBOUND;
        break;
    case NpmDirectionOutbound:
        directions[0] = NFRE_DIRECTION_OUTBOUND;
        break;
    case NpmDirectionBoth:
        directions[0] = NFRE_DIRECTION_INBOUND;
        directions[1] = NFRE_DIRECTION_OUTBOUND;
        directionCount = 2;
        break;
    default:
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Invalid NpmDirection: %u\n", unsigned(rule.Direction));
        // An unknown direction still yields pieces, marked 255, so the return value is at least 1
        // for every input.
        directions[0] = 255;
        break;
    }
    uint32_t made = 0;
    for (uint32_t d = 0; d < directionCount; d++) {
        for (uint32_t f = 0; f < familyCount; f++) {
            FillKernelRule(rule, families[f], directions[d], &out[made++]);
        }
    }
    return made;
}

void ConvertNfreRule(const NfreIpRule &kernel, NpmRule *rule)
{
    StartNpmRule(rule);
    // Kernel protocol 0 stands for any, so the NPM_PROTOCOL_ANY set by StartNpmRule is left in
    // place.
    if (kernel.Protocol != 0) {
        rule->Protocol = kernel.Protocol;
    }
    if (kernel.Action == NFRE_ACTION_ALLOW || kernel.Action == NFRE_ACTION_BLOCK) {
        rule->Action = kernel.Action == NFRE_ACTION_ALLOW ? NpmActionAllow : NpmActionBlock;
    } else {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Invalid Nfre Ip action: %u\n", unsigned(kernel.Action));
        rule->Action = 255;
    }
    // Kernel directions 0 to 2 become policy values 1 to 3 by adding one. Anything higher is kept
    // as 255 and not dropped, so the rule count stays equal to the kernel's.
    if (kernel.Direction <= 2) {
        rule->Direction = uint8_t(kernel.Direction + 1);
    } else {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Invalid Nfre Ip direction: %u\n",
                 unsigned(kernel.Direction));
        rule->Direction = 255;
    }
    const bool v4 = kernel.Family == NFRE_FAMILY_IPV4;
    const size_t bytes = v4 ? 4 : NFRE_ADDRESS_SIZE;
    rule->LocalPrefix = MaskToPrefix(kernel.LocalMask, bytes);
    rule->RemotePrefix = MaskToPrefix(kernel.RemoteMask, bytes);
    SetNpmRulePort(rule, true, kernel.LocalPort);
    SetNpmRulePort(rule, false, kernel.RemotePort);
    // The family number crosses unchanged here and in FillKernelRule, so the NPM and NFRE family
    // constants must agree.
    rule->Local.Family = rule->Remote.Family = kernel.Family;
    std::memcpy(v4 ? rule->Local.V4 : rule->Local.V6, kernel.LocalAddress, bytes);
    std::memcpy(v4 ? rule->Remote.V4 : rule->Remote.V6, kernel.RemoteAddress, bytes);
}

STATUS NetworkRuleProxy::SetRules(uint32_t count, const NpmRule *const *rules)
{
    // Each rule may become four, so this bound keeps the expanded list within the module's
    // maximum. Dividing the limit avoids an overflow that multiplying count could cause.
    if (count > NFRE_RULES_MAX_COUNT / 4) {
        return STATUS_INVALID_PARAMETER;
    }
    NfreIpRule *kernel = nullptr;
    uint32_t made = 0;
    if (count != 0) {
        kernel = static_cast<NfreIpRule *>(
            AllocatePool(PagedPool, size_t(count) * 4 * sizeof(NfreIpRule), NETWORK_RULE_PROXY_POOL_TAG));
        if (kernel == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (uint32_t i = 0; i < count; i++) {
            made += ConvertNpmRule(*rules[i], kernel + made);
        }
    }
    // The set in force now goes back to the module and the store should the switch not follow
    // the new one: a failure then leaves everything as it was, as the caller believes.
    NfreIpRule *previous = nullptr;
    uint32_t previousCount = 0;
    // Read before anything is written: if the old set cannot be fetched there is nothing to go
    // back to, and the call ends with the kernel untouched.
    STATUS status = ReadRulesFromProc(&previous, &previousCount);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY, "Failed to fetch rules from proc: %!STATUS!\n", status);
    } else if (QV_FAILED(status = WriteRulesToProc(kernel, made))) {
        QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY,
                 "Failed to send network containment rules to kernel: %!STATUS!\n", status);
    } else if (QV_FAILED(status = SwitchForRules(count))) {
        // The restore also saves the old set to the store again. Its own failure is only traced;
        // the caller gets the switch's error.
        STATUS restored = WriteRulesToProc(previous, previousCount);
        if (QV_FAILED(restored)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY,
                     "Failed to restore the previous network containment rules: %!STATUS!\n", restored);
        }
    }
    FreePool(previous, NETWORK_RULE_PROXY_POOL_TAG);
    FreePool(kernel, NETWORK_RULE_PROXY_POOL_TAG);
    return status;
}

STATUS NetworkRuleProxy::WriteRulesToProc(const NfreIpRule *rules, uint32_t count)
{
    RuleFileIo &io = GetRuleFileIo();
    const int file = io.Open(NetworkRulesPath().c_str(), O_RDWR);
    if (file < 0) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Couldn't open network containment rules file: %!ERRNO!",
                 errno);
        return STATUS_UNSUCCESSFUL;
    }
    const size_t size = size_t(NfreRulesBufferSize(count));
    auto *buffer =
        static_cast<NfreIpRulesBuffer *>(AllocatePool(PagedPool, size, NETWORK_RULE_PROXY_POOL_TAG));
    if (buffer == nullptr) {
        io.Close(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    buffer->Version = NFRE_RULES_BUFFER_VERSION;
    buffer->Count = count;
    // An empty set is written as a header alone, and rules may then be null.
    if (count != 0) {
        std::memcpy(buffer->Rules, rules, size_t(count) * sizeof(NfreIpRule));
    }
    STATUS status = STATUS_SUCCESS;
    const ssize_t written = io.Write(file, buffer, size);
    // The set must go over in a single write, so a short count is a failure too. errno means
    // something only for a negative result.
    if (written < 0 || size_t(written) != size) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Couldn't write network containment rules: %!ERRNO!",
                 written < 0 ? errno : 0);
        status = STATUS_UNSUCCESSFUL;
    } else {
        // The kernel already has the rules at this point, so a failed save is traced and the call
        // still succeeds.
        STATUS stored = StoreNetworkContainRules(buffer, uint32_t(size));
        if (QV_FAILED(stored)) {
            QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY,
                     "Failed to save rules to network contain store %!STATUS!\n", stored);
        }
    }
    FreePool(buffer, NETWORK_RULE_PROXY_POOL_TAG);
    io.Close(file);
    return status;
}

STATUS NetworkRuleProxy::ReadRulesFromProc(NfreIpRule **rules, uint32_t *count)
{
    *rules = nullptr;
    *count = 0;
    RuleFileIo &io = GetRuleFileIo();
    const int file = io.Open(NetworkRulesPath().c_str(), O_RDONLY);
    if (file < 0) {
        QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY, "Failed to read rules from proc: %!STATUS!\n",
                 STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    STATUS status = STATUS_SUCCESS;
    size_t size = kFirstReadSize;
    NfreIpRulesBuffer *buffer = nullptr;
    ssize_t got = 0;
    for (int read = 0; read < kMaxReads; read++) {
        FreePool(buffer, NETWORK_RULE_PROXY_POOL_TAG);
        buffer = static_cast<NfreIpRulesBuffer *>(AllocatePool(PagedPool, size, NETWORK_RULE_PROXY_POOL_TAG));
        if (buffer == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        // The module keeps its file position: every read starts again at 0.
        got = io.Pread(file, buffer, size, 0);
        // Tested before the cast below, where a negative result would turn into a huge size and
        // pass as a full header.
        if (got < 0) {
            status = STATUS_UNSUCCESSFUL;
            QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY, "Failed to read rules from proc: %!STATUS!\n",
                     status);
            break;
        }
        if (size_t(got) < NFRE_RULES_HEADER_SIZE) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Invalid bytes returned by proc: %d\n", int(got));
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if (buffer->Count == 0 || size_t(got) != NFRE_RULES_HEADER_SIZE) {
            break;
        }
        // The count is checked before it sizes the next buffer, so a bad header cannot cause an
        // oversized allocation.
        if (buffer->Count > NFRE_RULES_MAX_COUNT) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Invalid rule bytes returned by proc: %d\n", int(got));
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        // Only the header fit: read again with room for every rule.
        size = size_t(NfreRulesBufferSize(buffer->Count));
    }
    io.Close(file);
    if (QV_SUCCESS(status) && buffer->Count != 0) {
        const uint32_t n = buffer->Count;
        // A read that brought more than the header left the loop with its count unchecked. The
        // bytes received must cover every rule claimed, or the copy below would run past them.
        if (n > NFRE_RULES_MAX_COUNT || uint64_t(got) < NfreRulesBufferSize(n)) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Invalid rule bytes returned by proc: %d\n", int(got));
            status = STATUS_UNSUCCESSFUL;
        } else {
            // The rules get a block of their own because the caller frees the pointer it receives,
            // and buffer->Rules lies inside a larger allocation.
            auto *copy = static_cast<NfreIpRule *>(
                AllocatePool(PagedPool, size_t(n) * sizeof(NfreIpRule), NETWORK_RULE_PROXY_POOL_TAG));
            if (copy == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                std::memcpy(copy, buffer->Rules, size_t(n) * sizeof(NfreIpRule));
                *rules = copy;
                *count = n;
            }
        }
    }
    FreePool(buffer, NETWORK_RULE_PROXY_POOL_TAG);
    return status;
}

STATUS NetworkRuleProxy::GetRules(NpmRule **rules, uint32_t *count)
{
    *rules = nullptr;
    *count = 0;
    NfreIpRule *kernel = nullptr;
    uint32_t kernelCount = 0;
    STATUS status = ReadRulesFromProc(&kernel, &kernelCount);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_NETWORK_POLICY, "Failed to fetch rules from proc: %!STATUS!\n", status);
        return status;
    }
    if (kernelCount == 0) {
        return STATUS_SUCCESS;
    }
    auto *policy = static_cast<NpmRule *>(
        AllocatePool(PagedPool, size_t(kernelCount) * sizeof(NpmRule), NETWORK_RULE_PROXY_POOL_TAG));
    if (policy == nullptr) {
        FreePool(kernel, NETWORK_RULE_PROXY_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (uint32_t i = 0; i < kernelCount; i++) {
        ConvertNfreRule(kernel[i], &policy[i]);
    }
    FreePool(kernel, NETWORK_RULE_PROXY_POOL_TAG);
    uint32_t kept = 0;
    // Merging comes before the exchange below: an inbound piece may still join its outbound twin,
    // and both must be in kernel order to match.
    status = MergeRules(policy, kernelCount, &kept);
    if (QV_FAILED(status)) {
        FreePool(policy, NETWORK_RULE_PROXY_POOL_TAG);
        return status;
    }
    for (uint32_t i = 0; i < kept; i++) {
        if (policy[i].Direction == NpmDirectionInbound) {
            ExchangeEndpoints(&policy[i]);
            // The high ends stay with their sides: equal to the low ends once more.
            SetNpmRulePort(&policy[i], true, policy[i].Local.Port);
            SetNpmRulePort(&policy[i], false, policy[i].Remote.Port);
        }
    }
    *rules = policy;
    *count = kept;
    return STATUS_SUCCESS;
}

STATUS GetNetworkRuleProxy(ComponentContext *owner, NetworkRuleProxy **proxy)
{
    *proxy = nullptr;
    IObject *object = nullptr;
    // The reference obtained here passes to the caller along with the pointer.
    STATUS status = SingletonFactory<NetworkRuleProxy>(owner, &object);
    if (QV_FAILED(status)) {
        return status;
    }
    *proxy = dynamic_cast<NetworkRuleProxy *>(object);
    return STATUS_SUCCESS;
}
