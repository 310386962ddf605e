// SetRules with the largest whitelist against writing the already converted bytes to the same
// files (the module's rules file, answered by the rule engine in user space, and the rule store
// on tmpfs), and GetRules over 1k and 8k kernel rules (reading back merges the halves SetRules
// split, which must stay close to linear). SetRules also reads the set in force first, to put it
// back should the switch fail.
#include <arpa/inet.h>
#include <fcntl.h>
#include <vector>

#include "EngineRuleFile.h"
#include "KernelModuleLoader.h"
#include "NetContainStore.h"
#include "NetworkRuleProxy.h"
#include "PolicyBenchMain.h"
#include "RuleFileIo.h"

namespace {
// Allow rules for `count` distinct remote IPv4 networks, both directions: two kernel rules each.
std::vector<NpmRule> WhitelistRules(uint32_t count)
{
    std::vector<NpmRule> rules(count);
    for (uint32_t i = 0; i < count; i++) {
        NpmRule &rule = rules[i];
        StartNpmRule(&rule);
        rule.Direction = NpmDirectionBoth;
        rule.Action = NpmActionAllow;
        rule.Remote.Family = NPM_FAMILY_IPV4;
        const uint32_t address = htonl(0x0A000000u + (i << 8));
        std::memcpy(rule.Remote.V4, &address, 4);
        rule.RemotePrefix = 24;
    }
    return rules;
}

std::vector<const NpmRule *> Pointers(const std::vector<NpmRule> &rules)
{
    std::vector<const NpmRule *> out;
    for (const auto &rule : rules) {
        out.push_back(&rule);
    }
    return out;
}

uint32_t WhitelistSize()
{
    return ShortBenchRun() ? 512 : 4096;
}

void BM_SetRulesFullWhitelist(benchmark::State &state)
{
    EngineRuleFile kernel;
    NetworkRuleProxy *proxy = nullptr;
    GetNetworkRuleProxy(nullptr, &proxy);
    auto rules = WhitelistRules(WhitelistSize());
    auto pointers = Pointers(rules);
    for (auto _ : state) {
        if (QV_FAILED(proxy->SetRules(uint32_t(pointers.size()), pointers.data()))) {
            state.SkipWithError("SetRules failed");
            break;
        }
    }
    proxy->Release();
}

void BM_WritePreparedBytes(benchmark::State &state)
{
    EngineRuleFile kernel;
    auto rules = WhitelistRules(WhitelistSize());
    std::vector<uint8_t> buffer(NFRE_RULES_HEADER_SIZE);
    for (const auto &rule : rules) {
        NfreIpRule out[4];
        uint32_t made = ConvertNpmRule(rule, out);
        buffer.insert(buffer.end(), reinterpret_cast<uint8_t *>(out),
                      reinterpret_cast<uint8_t *>(out + made));
    }
    auto *header = reinterpret_cast<NfreIpRulesBuffer *>(buffer.data());
    header->Version = NFRE_RULES_BUFFER_VERSION;
    header->Count = uint32_t((buffer.size() - NFRE_RULES_HEADER_SIZE) / NFRE_RULE_SIZE);
    const std::string path = NetworkRulesPath();
    RuleFileIo &io = GetRuleFileIo();
    for (auto _ : state) {
        int file = io.Open(path.c_str(), O_RDWR);
        bool written = file >= 0 && io.Write(file, buffer.data(), buffer.size()) == ssize_t(buffer.size());
        io.Close(file);
        StoreNetworkContainRules(buffer.data(), uint32_t(buffer.size()));
        if (!written || QV_FAILED(EnableNetworkContainment())) {
            state.SkipWithError("write failed");
            break;
        }
    }
}

void BM_GetRules(benchmark::State &state)
{
    EngineRuleFile kernel;
    NetworkRuleProxy *proxy = nullptr;
    GetNetworkRuleProxy(nullptr, &proxy);
    auto rules = WhitelistRules(uint32_t(state.range(0) / 2));
    auto pointers = Pointers(rules);
    proxy->SetRules(uint32_t(pointers.size()), pointers.data());
    for (auto _ : state) {
        NpmRule *back = nullptr;
        uint32_t count = 0;
        if (QV_FAILED(proxy->GetRules(&back, &count)) || count != rules.size()) {
            state.SkipWithError("GetRules failed");
            break;
        }
        FreePool(back, NETWORK_RULE_PROXY_POOL_TAG);
    }
    proxy->Release();
}

BENCHMARK(BM_SetRulesFullWhitelist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePreparedBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetRules)->Arg(1000)->Arg(8000)->Unit(benchmark::kMicrosecond);

void PrintComparisons(const RatioReporter &reporter)
{
    reporter.PrintRatio("SetRules vs prepared bytes (goal <= 3)", "BM_SetRulesFullWhitelist",
                        "BM_WritePreparedBytes");
    reporter.PrintRatio("GetRules 8k vs 1k rules (goal <= 12)", "BM_GetRules/8000", "BM_GetRules/1000");
}
} // namespace

int main(int argc, char **argv)
{
    return RunPolicyBenchmarks(argc, argv, PrintComparisons);
}
