// The hook's question (describe a packet, match it against the active rules) with 1 and 8
// threads over 4, 40 and 400 rules. Every rule sits in the packet's list and none matches, so
// each packet walks the whole list. Prints the cost per packet and how throughput scales from
// 1 to 8 threads: the read side shares no written cache line, so it should grow nearly 8-fold
// on an 8-core machine. The reference adds one shared counter per packet, the cost this design
// avoids.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <optional>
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

// Half allow rules for other ports, half block rules for other hosts.
std::vector<uint8_t> RuleSet(int count)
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
    return RulesBuffer(rules);
}

void Install(int count)
{
    static int s_Installed = -1;
    if (s_Installed == count) {
        return;
    }
    std::vector<uint8_t> bytes = RuleSet(count);
    if (RuleEngine_WriteRules(bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
        std::abort();
    }
    s_Installed = count;
}

// Matches one outbound TCP packet per iteration against the rule set of range(0) rules;
// `perPacket` receives the match and runs it with whatever the read side adds around it.
template <typename PerPacket> void MatchLoop(benchmark::State &state, PerPacket perPacket)
{
    if (state.thread_index() == 0) {
        Install(int(state.range(0)));
    }
    Bytes bytes = Ipv4Packet("10.0.0.1", "192.0.2.1", kTcp, TransportHeader(kTcp, 40000, 443));
    SplitPacket packet(bytes, bytes.size(), kEthIp);
    auto match = [&] {
        benchmark::DoNotOptimize(
            RuleEngine_MatchPacket(packet.Get(), NFRE_FAMILY_IPV4, NFRE_DIRECTION_OUTBOUND));
    };
    for (auto _ : state) {
        perPacket(match);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MatchPacket(benchmark::State &state)
{
    MatchLoop(state, [](auto &match) { match(); });
}

// Reference: the same question with one shared counter taken and dropped per packet, as a read
// side that counts its users on the rule set would do.
std::atomic<long> g_SharedUsers;

void BM_MatchPacketSharedCounter(benchmark::State &state)
{
    MatchLoop(state, [](auto &match) {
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

void PrintScaling(const RatioReporter &reporter)
{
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
    RunBenchmarks(PrintScaling);
    RuleEngine_Terminate();
    return 0;
}
