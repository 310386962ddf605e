// The storage manager's read path: FindRecordByIndex and a Read of all four attributes of a
// record (an 8-byte index, a GUID, 8 fixed bytes, up to 16 more) in the 24-partition collection,
// against a std::map<std::string, four strings> lookup of the same index copying the same values
// into the same buffers. After the table, the read path is run again with every allocation set
// to fail, and the number attempted is printed (the goal is none).
// TAVRIN_BENCH_SHORT=1 stores 1,000 records instead of 100,000.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "Pool.h"
#include "StorageManager.h"

namespace {

constexpr uint32_t ATTRIBUTES = 4;

size_t RecordCount()
{
    return ShortBenchRun() ? 1000 : 100000;
}

std::string IndexOf(uint64_t n)
{
    uint64_t key = n * 0x9E3779B97F4A7C15ull;
    return std::string(reinterpret_cast<const char *>(&key), sizeof(key));
}

std::array<std::string, ATTRIBUTES> ValuesOf(uint64_t n)
{
    std::string guid(16, '\0');
    std::memcpy(guid.data(), &n, sizeof(n));
    return {IndexOf(n), guid, "fixed-8!", "value " + std::to_string(n)};
}

struct Fixture {
    GUID AttributeGuids[ATTRIBUTES] = {{1, 1, 1, {1}}, {2, 2, 2, {2}}, {3, 3, 3, {3}}, {4, 4, 4, {4}}};
    AttributeDefinition Attributes[ATTRIBUTES] = {
        {1, 0, &AttributeGuids[0], 0, 64},
        {1, 1, &AttributeGuids[1], 0, 16},
        {1, 2, &AttributeGuids[2], 0, 8},
        {1, 3, &AttributeGuids[3], 0, 16},
    };
    RecordDefinition Record{ATTRIBUTES, 0, 1, nullptr, Attributes};
    GUID CollectionGuid{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    CollectionDefinition Collection{&CollectionGuid, nullptr, 1, 0, &Record};
    GUID StoreGuid{0x5707E, 1, 2, {3}};
    StoreDefinition Store{&StoreGuid, 0, 1, &Collection};
    StoreDefinition *Stores[1] = {&Store};
    StorageDefinition Definition{1, Stores};
    IStorage *Storage = nullptr;
    IStore *OpenStore = nullptr;
    ICollection *OpenCollection = nullptr;
    std::map<std::string, std::array<std::string, ATTRIBUTES>> Reference;

    Fixture()
    {
        if (QV_FAILED(CreateStorageManager(&Definition, &Storage)) ||
            QV_FAILED(Storage->OpenStore(&StoreGuid, &OpenStore)) ||
            QV_FAILED(OpenStore->OpenCollection(&CollectionGuid, &OpenCollection))) {
            std::abort();
        }
        RecordDescriptor *descriptor = AllocateRecordDescriptor(ATTRIBUTES);
        for (uint64_t n = 0; n < RecordCount(); n++) {
            std::array<std::string, ATTRIBUTES> values = ValuesOf(n);
            for (uint32_t i = 0; i < ATTRIBUTES; i++) {
                descriptor->Entries[i] = {values[i].data(), uint32_t(values[i].size()), 0, 0};
            }
            if (QV_FAILED(OpenCollection->WriteRecord(descriptor, nullptr))) {
                std::abort();
            }
            Reference.emplace(values[0], values);
        }
        FreeRecordDescriptor(descriptor);
    }
};

Fixture &Data()
{
    static Fixture *fixture = new Fixture;
    return *fixture;
}

// Output buffers shared by both read paths.
struct Output {
    RecordDescriptor *Descriptor = AllocateRecordDescriptor(ATTRIBUTES);
    std::array<std::array<char, 64>, ATTRIBUTES> Buffers{};
    uint32_t Lengths[ATTRIBUTES] = {};
};

// Finds the record of key n and reads every attribute; false when any step fails.
bool StorageFindAndRead(uint64_t n, Output &out)
{
    const std::string index = IndexOf(n);
    RecordDescriptorEntry entry{const_cast<char *>(index.data()), uint32_t(index.size()), 0, 0};
    IRecord *record = nullptr;
    if (QV_FAILED(Data().OpenCollection->FindRecordByIndex(&entry, &record))) {
        return false;
    }
    for (uint32_t i = 0; i < ATTRIBUTES; i++) {
        out.Descriptor->Entries[i] = {out.Buffers[i].data(), uint32_t(out.Buffers[i].size()), 0, 0};
    }
    STATUS status = record->Read(out.Descriptor);
    record->Release();
    return QV_SUCCESS(status);
}

bool MapFindAndRead(uint64_t n, Output &out)
{
    auto found = Data().Reference.find(IndexOf(n));
    if (found == Data().Reference.end()) {
        return false;
    }
    for (uint32_t i = 0; i < ATTRIBUTES; i++) {
        const std::string &value = found->second[i];
        std::memcpy(out.Buffers[i].data(), value.data(), value.size());
        out.Lengths[i] = uint32_t(value.size());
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
    FreeRecordDescriptor(out.Descriptor);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_FindAndRead<StorageFindAndRead>)->Name("BM_StorageFindAndRead");
BENCHMARK(BM_FindAndRead<MapFindAndRead>)->Name("BM_StdMapFindAndRead");

// Allocations the read path attempts: every allocation from here fails and is counted.
uint64_t ReadPathAllocations()
{
    Output out;
    StorageFindAndRead(0, out);
    PoolFaults::Reset();
    PoolFaults::FailNth(1);
    for (uint64_t n = 0; n < 1000; n++) {
        StorageFindAndRead(n % RecordCount(), out);
    }
    uint64_t attempted = PoolFaults::InjectedFailures();
    PoolFaults::Reset();
    FreeRecordDescriptor(out.Descriptor);
    return attempted;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        reporter.PrintLine("records: %zu\n", RecordCount());
        reporter.PrintRatio("find + read all / std::map find + copy", "BM_StorageFindAndRead",
                            "BM_StdMapFindAndRead");
        reporter.PrintLine("allocations attempted in 1000 finds and reads: %lu (goal 0)\n",
                           ReadPathAllocations());
    });
    return 0;
}
