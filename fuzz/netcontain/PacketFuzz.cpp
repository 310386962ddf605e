// Packets as the hooks see them: the first two bytes choose the hook (family and direction) and
// where the linear part ends; the rest is the packet from its IP header on, with the linear
// part and the tail in separate allocations so that a read past either is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "km_env_user.h"
#include "rule_engine.h"

namespace {

// A rule set that makes every descriptor field matter: ports, protocol, masked addresses.
void InstallRules()
{
    NfreIpRule rules[4];
    std::memset(rules, 0, sizeof(rules));
    for (int i = 0; i < 4; i++) {
        rules[i].Family = i % 2 ? NFRE_FAMILY_IPV6 : NFRE_FAMILY_IPV4;
        rules[i].Direction = uint8_t(i / 2);
        rules[i].Action = NFRE_ACTION_BLOCK;
        rules[i].Protocol = 6;
        rules[i].RemotePort = KmHostToNet16(443);
        rules[i].RemoteAddress[0] = 10;
        rules[i].RemoteMask[0] = 0xFF;
    }
    auto *owned = static_cast<NfreIpRule *>(AllocatePool(KM_POOL_PAGED, sizeof(rules), NFRE_POOL_TAG));
    if (owned == nullptr) {
        std::abort();
    }
    std::memcpy(owned, rules, sizeof(rules));
    if (RuleEngine_ProcessNewRules(owned, 4) != 0) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool s_Ready = [] {
        RuleEngine_Initialize();
        InstallRules();
        return true;
    }();
    (void)s_Ready;
    if (size < 2) {
        return 0;
    }
    const uint16_t family = data[0] & 1 ? NFRE_FAMILY_IPV6 : NFRE_FAMILY_IPV4;
    const uint8_t direction = (data[0] >> 1) & 1;
    const uint16_t protocol = data[0] & 4 ? 0x0800 : 0x86DD;
    const size_t linearChoice = data[1];
    data += 2;
    size -= 2;
    const size_t linear = linearChoice < size ? linearChoice : size;

    std::unique_ptr<uint8_t[]> head(new uint8_t[linear]);
    std::unique_ptr<uint8_t[]> tail(new uint8_t[size - linear]);
    std::memcpy(head.get(), data, linear);
    std::memcpy(tail.get(), data + linear, size - linear);
    KmPacket packet{head.get(), uint32_t(linear), tail.get(), uint32_t(size - linear), protocol};
    RuleEngine_MatchPacket(&packet, family, direction);
    return 0;
}
