// A restart of the containment policy over the rule engine in user space: the host contained with
// a whitelist of N host records (two kernel rules each beside the ten of containment), the policy
// manager goes and a fresh one starts. It finds every rule in the kernel, removes the whitelist's
// (the list comes again with its channel) and contains the host afresh. The time must grow with
// the records, not with their square.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "ChannelProcessor.h"
#include "ComponentFactory.h"
#include "EngineRuleFile.h"
#include "NetworkPolicyManager.h"
#include "PolicyBenchMain.h"
#include "TestComponentManager.h"
#include "ValidateIpWhitelistChannelFileData.h"

namespace {
// Kernel rules of containment: block all, DHCP and both loopbacks.
constexpr uint32_t kContainmentKernelRules = 10;

// A whitelist channel file of `count` IPv6 hosts counting up from 2001:db8:3::.
std::vector<uint8_t> WhitelistHosts(uint32_t count)
{
    std::vector<uint8_t> file(IP_WHITELIST_HEADER_SIZE, 0);
    std::memcpy(file.data() + IP_WHITELIST_COUNT_OFFSET, &count, sizeof(count));
    uint8_t address[16];
    inet_pton(AF_INET6, "2001:db8:3::", address);
    for (uint32_t i = 0; i < count; i++) {
        const uint16_t head[2] = {IP_WHITELIST_RECORD_IPV6, IP_WHITELIST_IPV6_RECORD_SIZE};
        const auto *headBytes = reinterpret_cast<const uint8_t *>(head);
        file.insert(file.end(), headBytes, headBytes + sizeof(head));
        file.insert(file.end(), address, address + sizeof(address));
        file.push_back(128);
        for (int byte = 15; byte >= 0 && ++address[byte] == 0; byte--) {
        }
    }
    return file;
}

NetworkPolicyManager *StartedManager()
{
    IObject *object = nullptr;
    if (QV_FAILED(InitializingFactory<NetworkPolicyManager>(nullptr, &object))) {
        return nullptr;
    }
    auto *manager = dynamic_cast<NetworkPolicyManager *>(object);
    manager->Start();
    return manager;
}

void Retire(NetworkPolicyManager *manager)
{
    manager->Stop();
    manager->Release();
}

// Contained with the whitelist; the manager goes and leaves it all in the kernel.
bool LeaveContainedWithWhitelist(EngineRuleFile &kernel, const std::vector<uint8_t> &whitelist,
                                 uint32_t records)
{
    kernel.Reload();
    NetworkPolicyManager *manager = StartedManager();
    if (manager == nullptr) {
        return false;
    }
    bool done = QV_SUCCESS(manager->ContainMachine()) &&
                QV_SUCCESS(manager->ProcessingChannelFile(nullptr, WHITELIST_CHANNEL, whitelist.data(),
                                                          whitelist.size())) &&
                QV_SUCCESS(manager->ChannelUpToDate(nullptr, WHITELIST_CHANNEL, 1)) &&
                kernel.KernelRuleCount() == kContainmentKernelRules + 2 * records;
    Retire(manager);
    return done;
}

void BM_RestartContained(benchmark::State &state)
{
    const auto records = uint32_t(state.range(0));
    EngineRuleFile kernel;
    auto *components = new TestComponentManager();
    components->Register(CLSID_ChannelProcessor, SingletonFactory<ChannelProcessor>);
    const std::vector<uint8_t> whitelist = WhitelistHosts(records);
    for (auto _ : state) {
        state.PauseTiming();
        if (!LeaveContainedWithWhitelist(kernel, whitelist, records)) {
            state.SkipWithError("containing with the whitelist failed");
            break;
        }
        state.ResumeTiming();
        NetworkPolicyManager *manager = StartedManager();
        state.PauseTiming();
        const bool taken = manager != nullptr && manager->IsContained() &&
                           kernel.KernelRuleCount() == kContainmentKernelRules && kernel.SwitchOn();
        if (manager != nullptr) {
            Retire(manager);
        }
        state.ResumeTiming();
        if (!taken) {
            state.SkipWithError("the restart did not take the containment over");
            break;
        }
    }
    components->Release();
}

BENCHMARK(BM_RestartContained)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

void PrintComparisons(const RatioReporter &reporter)
{
    for (const char *records : {"256", "1024", "4096"}) {
        reporter.PrintLine("restart with %4s whitelist records: %9.2f ms\n", records,
                           reporter.RealTime(std::string("BM_RestartContained/") + records));
    }
    reporter.PrintRatio("restart 1024 vs 256 records", "BM_RestartContained/1024", "BM_RestartContained/256");
    reporter.PrintRatio("restart 4096 vs 1024 records (goal <= 5)", "BM_RestartContained/4096",
                        "BM_RestartContained/1024");
}
} // namespace

int main(int argc, char **argv)
{
    return RunPolicyBenchmarks(argc, argv, PrintComparisons);
}
