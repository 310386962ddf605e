// The volatile provider's find and read: opening a record by its name in a collection and reading
// its four attributes, against a std::map lookup under a std::shared_mutex copying the same values
// into the same buffers. Each release builds this program with its own provider (the current one
// over partitions, the earlier one over its key tree), so each prints its ratio to the same plain
// reference, and the two ratios compare the releases.
// TAVRIN_BENCH_SHORT=1 stores 1,000 records instead of 100,000.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "ProviderRecords.h"
#include "ReleaseVersion.h"

namespace {

using Values = std::array<std::string, PROVIDER_ATTRIBUTES>;

size_t RecordCount()
{
    return ShortBenchRun() ? 1000 : 100000;
}

// The record name: the index value's hexadecimal text, as record names are made.
std::u16string NameOf(uint64_t n)
{
    const uint64_t key = n * 0x9E3779B97F4A7C15ull;
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(key));
    return std::u16string(text, text + 16);
}

Values ValuesOf(uint64_t n)
{
    std::string guid(16, '\0');
    std::memcpy(guid.data(), &n, sizeof(n));
    return {std::string(reinterpret_cast<const char *>(&n), sizeof(n)), guid, "fixed-8!",
            "value " + std::to_string(n)};
}

UNICODE_STRING Counted(const std::u16string &text)
{
    return {USHORT(text.size() * 2), USHORT(text.size() * 2), const_cast<WCHAR *>(text.data())};
}

struct Fixture {
    std::array<std::u16string, PROVIDER_ATTRIBUTES> AttributeTexts = {
        u"{00000001-0001-0001-0100-000000000000}", u"{00000002-0002-0002-0200-000000000000}",
        u"{00000003-0003-0003-0300-000000000000}", u"{00000004-0004-0004-0400-000000000000}"};
    ProviderAttributeNames Attributes{};
    std::vector<std::u16string> Names;
    std::map<std::u16string, Values> Reference;
    std::shared_mutex ReferenceLock;

    Fixture()
    {
        for (uint32_t i = 0; i < PROVIDER_ATTRIBUTES; i++) {
            Attributes[i] = Counted(AttributeTexts[i]);
        }
        if (!ProviderSetUp()) {
            std::abort();
        }
        for (uint64_t n = 0; n < RecordCount(); n++) {
            Names.push_back(NameOf(n));
            const UNICODE_STRING name = Counted(Names.back());
            const Values values = ValuesOf(n);
            if (!ProviderAddRecord(&name, Attributes, values)) {
                std::abort();
            }
            Reference.emplace(Names.back(), values);
        }
    }
};

Fixture &Data()
{
    static Fixture *fixture = new Fixture;
    return *fixture;
}

struct Output {
    std::array<std::array<char, 64>, PROVIDER_ATTRIBUTES> Buffers{};
    std::array<RecordDescriptorEntry, PROVIDER_ATTRIBUTES> Entries{};
};

bool ProviderPath(uint64_t n, Output &out)
{
    const UNICODE_STRING name = Counted(Data().Names[n]);
    for (uint32_t i = 0; i < PROVIDER_ATTRIBUTES; i++) {
        out.Entries[i] = {out.Buffers[i].data(), uint32_t(out.Buffers[i].size()), 0, 0};
    }
    return ProviderFindAndRead(&name, Data().Attributes, out.Entries);
}

bool ReferencePath(uint64_t n, Output &out)
{
    std::shared_lock<std::shared_mutex> hold(Data().ReferenceLock);
    auto found = Data().Reference.find(Data().Names[n]);
    if (found == Data().Reference.end()) {
        return false;
    }
    for (uint32_t i = 0; i < PROVIDER_ATTRIBUTES; i++) {
        const std::string &value = found->second[i];
        std::memcpy(out.Buffers[i].data(), value.data(), value.size());
        out.Entries[i].ValueLength = uint32_t(value.size());
    }
    return true;
}

template <bool (*FindAndRead)(uint64_t, Output &)> void BM_FindAndRead(benchmark::State &state)
{
    Data();
    Output out;
    uint64_t walk = 1;
    for (auto _ : state) {
        walk = walk * 6364136223846793005ull + 1442695040888963407ull;
        if (!FindAndRead((walk >> 33) % RecordCount(), out)) {
            state.SkipWithError("a stored record was not found");
            break;
        }
        benchmark::DoNotOptimize(out.Buffers);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_FindAndRead<ProviderPath>)->Name("BM_ProviderFindAndRead");
BENCHMARK(BM_FindAndRead<ReferencePath>)->Name("BM_SharedMapFindAndRead");

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        reporter.PrintLine("release %s, records: %zu\n", RELEASE_NUMBER_TEXT, RecordCount());
        reporter.PrintRatio("provider find + read / shared std::map", "BM_ProviderFindAndRead",
                            "BM_SharedMapFindAndRead");
    });
    return 0;
}
