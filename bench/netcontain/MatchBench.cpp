// The hook's question (describe a packet, match it against the active rules).
//
// Cost against the rule count: a whitelist-like set of 8,200 rules (the containment rules plus
// 4,096 whitelisted address ranges, both directions, as the agent writes them for the largest
// whitelist) against a 4-rule set of the same kind, for a packet the whitelist lets through and
// one it drops. The ratio of the two costs is what a contained host pays per packet for a full
// whitelist; it should stay within 5.
//
// Scaling over threads: 1 and 8 threads over mixed sets of 4, 40 and 400 rules that the packet
// does not match. The read side shares no written cache line, so throughput should grow nearly
// 8-fold on an 8-core machine. References: one shared counter taken and dropped per packet (the
// cost this design avoids), and private work of similar length (what the machine offers).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "rule_builders.h"
#include "rule_engine.h"

using namespace nfre_test;

namespace {

constexpr int kRuleCounts[] = {4, 40, 400};
constexpr int kThreadCounts[] = {1, 8};
constexpr const char *kMatch = "MatchPacket";
constexpr const char *kSharedCounter = "MatchPacketSharedCounter";
constexpr const char *kPrivateWork = "PrivateWork";
constexpr const char *kWhitelistAllowed = "WhitelistAllowed";
constexpr const char *kWhitelistDropped = "WhitelistDropped";
constexpr int kSmallSet = 4;
constexpr int kWhitelistSet = 8200;

// Half allow rules for other ports, half block rules for other hosts.
std::vector<NfreIpRule> MixedSet(int count)
{
    std::vector<NfreIpRule> rules;
    for (int i = 0; i < count; i++) {
        RuleSpec spec;
        if (i % 2) {
            spec.Action = NFRE_ACTION_ALLOW;
            spec.Protocol = kTcp;
            spec.RemotePort = uint16_t(1000 + i);
        } else {
            spec.Remote = "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250);
            spec.RemoteMask = "255.255.255.255";
        }
        rules.push_back(MakeRule(spec));
    }
    return rules;
}

RuleSpec Whitelisted(uint16_t family, uint8_t direction, std::string address, std::string mask)
{
    RuleSpec spec;
    spec.Family = family;
    spec.Direction = direction;
    spec.Action = NFRE_ACTION_ALLOW;
    spec.Remote = std::move(address);
    spec.RemoteMask = std::move(mask);
    return spec;
}

std::string Ipv4Mask(int length)
{
    uint32_t bits = length == 0 ? 0 : ~0u << (32 - length);
    return std::to_string(bits >> 24) + "." + std::to_string(bits >> 16 & 255) + "." +
           std::to_string(bits >> 8 & 255) + "." + std::to_string(bits & 255);
}

std::string Ipv6Mask(int length)
{
    std::string text;
    for (int group = 0; group < 8; group++) {
        int bits = std::min(16, std::max(0, length - 16 * group));
        unsigned value = bits == 0 ? 0 : (0xFFFFu << (16 - bits)) & 0xFFFFu;
        char part[8];
        std::snprintf(part, sizeof(part), "%x", value);
        text += (group ? ":" : "") + std::string(part);
    }
    return text;
}

// The smallest set of the whitelist's kind: everything outbound blocked but one range and DHCP.
std::vector<NfreIpRule> SmallWhitelist()
{
    RuleSpec dhcp;
    dhcp.Action = NFRE_ACTION_ALLOW;
    dhcp.Protocol = kUdp;
    dhcp.RemotePort = 67;
    return {MakeRule(RuleSpec{}), MakeRule(Whitelisted(kV4, kOut, "192.0.2.0", "255.255.255.0")),
            MakeRule(Whitelisted(kV4, kIn, "192.0.2.0", "255.255.255.0")), MakeRule(dhcp)};
}

// Containment (block everything, both families and directions, but DHCP and loopback) and
// whitelist records of both families with prefixes of every usual length, each allowed both
// ways; 192.0.2.0/24, which the allowed packet goes to, sits among them.
std::vector<NfreIpRule> LargeWhitelist(int count)
{
    std::vector<NfreIpRule> rules;
    for (uint16_t family : {kV4, kV6}) {
        for (uint8_t direction : {kIn, kOut}) {
            RuleSpec block;
            block.Family = family;
            block.Direction = direction;
            rules.push_back(MakeRule(block));
        }
    }
    RuleSpec dhcpOut;
    dhcpOut.Action = NFRE_ACTION_ALLOW;
    dhcpOut.Protocol = kUdp;
    dhcpOut.RemotePort = 67;
    RuleSpec dhcpIn = dhcpOut;
    dhcpIn.Direction = kIn;
    dhcpIn.RemotePort = 0;
    dhcpIn.LocalPort = 68;
    rules.push_back(MakeRule(dhcpOut));
    rules.push_back(MakeRule(dhcpIn));
    rules.push_back(MakeRule(Whitelisted(kV4, kOut, "127.0.0.0", "255.0.0.0")));
    rules.push_back(MakeRule(Whitelisted(kV4, kIn, "127.0.0.0", "255.0.0.0")));

    std::mt19937 random(8200);
    const int records = (count - int(rules.size())) / 2;
    for (int r = 0; r < records; r++) {
        std::string address, mask;
        uint16_t family = r % 4 == 3 ? kV6 : kV4;
        if (r == records / 2) {
            address = "192.0.2.0";
            mask = Ipv4Mask(24);
        } else if (family == kV4) {
            // Never 192.x or 203.x: the packets' own destinations stay where the test puts them.
            int length = random() % 2 ? 32 : 8 + int(random() % 25);
            uint32_t value =
                (uint32_t(random()) % 0xB0000000u + 0x0B000000u) & ~(length == 32 ? 0 : ~0u >> length);
            address = std::to_string(value >> 24) + "." + std::to_string(value >> 16 & 255) + "." +
                      std::to_string(value >> 8 & 255) + "." + std::to_string(value & 255);
            mask = Ipv4Mask(length);
        } else {
            int length = random() % 2 ? 128 : 16 + int(random() % 113);
            char text[64];
            std::snprintf(text, sizeof(text), "2001:db8:%x:%x:%x:%x:%x:%x", unsigned(random() & 0xFFFF),
                          unsigned(random() & 0xFFFF), unsigned(random() & 0xFFFF),
                          unsigned(random() & 0xFFFF), unsigned(random() & 0xFFFF),
                          unsigned(random() & 0xFFFF));
            address = text;
            mask = Ipv6Mask(length);
        }
        for (uint8_t direction : {kIn, kOut}) {
            rules.push_back(MakeRule(Whitelisted(family, direction, address, mask)));
        }
    }
    return rules;
}

void Install(const std::string &name, const std::vector<NfreIpRule> &rules)
{
    static std::string s_Installed;
    if (s_Installed == name) {
        return;
    }
    std::vector<uint8_t> bytes = RulesBuffer(rules);
    if (RuleEngine_WriteRules(bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
        std::abort();
    }
    s_Installed = name;
}

void InstallMixed(int count)
{
    Install("mixed " + std::to_string(count), MixedSet(count));
}

void InstallWhitelist(int count)
{
    Install("whitelist " + std::to_string(count),
            count == kSmallSet ? SmallWhitelist() : LargeWhitelist(count));
}

// Matches one outbound TCP packet to `destination` per iteration; `perPacket` receives the
// match and runs it with whatever the read side adds around it.
template <typename PerPacket>
void MatchLoop(benchmark::State &state, const char *destination, uint32_t expected, PerPacket perPacket)
{
    Bytes bytes = Ipv4Packet("10.0.0.1", destination, kTcp, TransportHeader(kTcp, 40000, 443));
    SplitPacket packet(bytes, bytes.size(), kEthIp);
    if (RuleEngine_MatchPacket(packet.Get(), NFRE_FAMILY_IPV4, NFRE_DIRECTION_OUTBOUND) != expected) {
        state.SkipWithError("the rule set does not give the expected answer");
        return;
    }
    auto match = [&] {
        benchmark::DoNotOptimize(
            RuleEngine_MatchPacket(packet.Get(), NFRE_FAMILY_IPV4, NFRE_DIRECTION_OUTBOUND));
    };
    for (auto _ : state) {
        perPacket(match);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_WhitelistAllowed(benchmark::State &state)
{
    InstallWhitelist(int(state.range(0)));
    MatchLoop(state, "192.0.2.10", NFRE_ACTION_ALLOW, [](auto &match) { match(); });
}

void BM_WhitelistDropped(benchmark::State &state)
{
    InstallWhitelist(int(state.range(0)));
    MatchLoop(state, "203.0.113.5", NFRE_ACTION_BLOCK, [](auto &match) { match(); });
}

void BM_MatchPacket(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        InstallMixed(int(state.range(0)));
    }
    MatchLoop(state, "192.0.2.1", NFRE_ACTION_ALLOW, [](auto &match) { match(); });
}

// Reference: the same question with one shared counter taken and dropped per packet, as a read
// side that counts its users on the rule set would do.
std::atomic<long> g_SharedUsers;

void BM_MatchPacketSharedCounter(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        InstallMixed(int(state.range(0)));
    }
    MatchLoop(state, "192.0.2.1", NFRE_ACTION_ALLOW, [](auto &match) {
        g_SharedUsers.fetch_add(1);
        match();
        g_SharedUsers.fetch_sub(1);
    });
}

// Reference: work of a similar length that touches no shared memory at all; its scaling is
// what the machine offers during the run (other load on the cores shows here first).
void BM_PrivateWork(benchmark::State &state)
{
    const int64_t rounds = state.range(0) * 2;
    uint64_t value = uint64_t(state.thread_index()) + 1;
    for (auto _ : state) {
        for (int64_t i = 0; i < rounds; i++) {
            value = value * 6364136223846793005u + 1442695040888963407u;
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Aggregate packets per second of one registration, if it ran.
std::optional<double> PacketsPerSecond(const RatioReporter &reporter, const char *name, int rules,
                                       int threads)
{
    const RatioReporter::Run *run = reporter.Find(std::string(name) + "/" + std::to_string(rules) +
                                                  "/real_time/threads:" + std::to_string(threads));
    if (run == nullptr) {
        return std::nullopt;
    }
    auto items = run->counters.find("items_per_second");
    if (items == run->counters.end()) {
        return std::nullopt;
    }
    return double(items->second.value);
}

std::string WhitelistRun(const char *name, int rules)
{
    return std::string(name) + "/" + std::to_string(rules);
}

void PrintComparisons(const RatioReporter &reporter)
{
    reporter.PrintLine("\ncost of a packet with %d rules against %d (target: within 5)\n", kWhitelistSet,
                       kSmallSet);
    reporter.PrintRatio("whitelist, allowed packet", WhitelistRun(kWhitelistAllowed, kWhitelistSet),
                        WhitelistRun(kWhitelistAllowed, kSmallSet));
    reporter.PrintRatio("whitelist, dropped packet", WhitelistRun(kWhitelistDropped, kWhitelistSet),
                        WhitelistRun(kWhitelistDropped, kSmallSet));

    reporter.PrintLine(
        "\n%-26s rules  ns/packet 1 thread  ns/packet 8 threads (each)  scaling 1->8 threads\n", "read side");
    for (const char *name : {kMatch, kSharedCounter, kPrivateWork}) {
        for (int rules : kRuleCounts) {
            std::optional<double> one = PacketsPerSecond(reporter, name, rules, 1);
            std::optional<double> eight = PacketsPerSecond(reporter, name, rules, 8);
            if (!one || !eight) {
                continue;
            }
            reporter.PrintLine("%-26s %5d  %18.1f  %26.1f  %19.2fx\n", name, rules, 1e9 / *one, 8e9 / *eight,
                               *eight / *one);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    RuleEngine_Initialize();
    for (int rules : {kSmallSet, kWhitelistSet}) {
        benchmark::RegisterBenchmark(kWhitelistAllowed, BM_WhitelistAllowed)->Arg(rules);
        benchmark::RegisterBenchmark(kWhitelistDropped, BM_WhitelistDropped)->Arg(rules);
    }
    for (int rules : kRuleCounts) {
        for (int threads : kThreadCounts) {
            benchmark::RegisterBenchmark(kMatch, BM_MatchPacket)->Arg(rules)->Threads(threads)->UseRealTime();
            benchmark::RegisterBenchmark(kSharedCounter, BM_MatchPacketSharedCounter)
                ->Arg(rules)
                ->Threads(threads)
                ->UseRealTime();
            benchmark::RegisterBenchmark(kPrivateWork, BM_PrivateWork)
                ->Arg(rules)
                ->Threads(threads)
                ->UseRealTime();
        }
    }
    benchmark::Initialize(&argc, argv);
    RunBenchmarks(PrintComparisons);
    RuleEngine_Terminate();
    return 0;
}
