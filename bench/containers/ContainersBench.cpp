// The runtime containers against the standard library and zlib doing the same work, each
// pair measured in the same run and printed as a ratio (measured / reference time):
// - the pairing heap (the work queue's timer heap) against std::priority_queue, a mix of
//   pushes and pops over 1M items, both ordered by (key, insertion) so both are FIFO on ties;
// - AVL table lookups against std::map lookups of the same keys;
// - CRC-32 against zlib's crc32 over the same buffer (the goal: at most 2x zlib's time).
// TAVRIN_BENCH_SHORT=1 shrinks the inputs so a run takes well under a second.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <utility>
#include <vector>

#include "BenchRatios.h"
#include "Crc32.h"
#include "GenericAvlTable.h"
#include "PairingHeap.h"

namespace {
size_t HeapItems()
{
    return ShortBenchRun() ? 50000 : 1000000;
}

size_t TableItems()
{
    return ShortBenchRun() ? 10000 : 200000;
}

size_t CrcBytes()
{
    return ShortBenchRun() ? 64 * 1024 : 1024 * 1024;
}

std::vector<uint64_t> RandomKeys(size_t count, uint64_t range, uint32_t seed)
{
    std::mt19937_64 random(seed);
    std::vector<uint64_t> keys(count);
    for (uint64_t &key : keys) {
        key = random() % range;
    }
    return keys;
}

// Push every key in order; after every second push pop one; then drain. Due times cluster
// (range = items / 4), so ties are common as in a timer heap.
const std::vector<uint64_t> &HeapKeys()
{
    static const std::vector<uint64_t> keys = RandomKeys(HeapItems(), HeapItems() / 4, 1);
    return keys;
}

void BM_PairingHeapMix(benchmark::State &state)
{
    const std::vector<uint64_t> &keys = HeapKeys();
    std::vector<PairingHeapNode *> nodes(keys.size());
    for (PairingHeapNode *&node : nodes) {
        node = CreateNode(nullptr);
    }
    for (auto _ : state) {
        PairingHeap heap;
        InitializeHeap(&heap);
        uint64_t sum = 0;
        for (size_t i = 0; i < keys.size(); i++) {
            InsertNode(&heap, nodes[i], keys[i]);
            if (i % 2 == 1) {
                sum += PopMin(&heap)->Key;
            }
        }
        while (PairingHeapNode *node = PopMin(&heap)) {
            sum += node->Key;
        }
        benchmark::DoNotOptimize(sum);
    }
    for (PairingHeapNode *node : nodes) {
        FreeNode(node);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * keys.size()));
}

void BM_PriorityQueueMix(benchmark::State &state)
{
    const std::vector<uint64_t> &keys = HeapKeys();
    using Entry = std::pair<uint64_t, uint64_t>;
    for (auto _ : state) {
        std::vector<Entry> storage;
        storage.reserve(keys.size());
        std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue(std::greater<Entry>(),
                                                                                  std::move(storage));
        uint64_t sum = 0;
        for (size_t i = 0; i < keys.size(); i++) {
            queue.emplace(keys[i], i);
            if (i % 2 == 1) {
                sum += queue.top().first;
                queue.pop();
            }
        }
        while (!queue.empty()) {
            sum += queue.top().first;
            queue.pop();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * keys.size()));
}

GENERIC_COMPARE_RESULTS CompareKeys(GenericAvlTable *, const void *first, const void *second)
{
    uint64_t a = *static_cast<const uint64_t *>(first);
    uint64_t b = *static_cast<const uint64_t *>(second);
    return a < b ? GenericLessThan : a > b ? GenericGreaterThan : GenericEqual;
}

void *AllocateNode(GenericAvlTable *, uint32_t size)
{
    return std::malloc(size);
}

void FreeNodeBlock(GenericAvlTable *, void *block)
{
    std::free(block);
}

// Distinct table keys, and a lookup order that visits them at random.
struct LookupData {
    std::vector<uint64_t> Keys;
    std::vector<uint64_t> Probes;
};

const LookupData &Lookups()
{
    static const LookupData data = [] {
        LookupData d;
        std::mt19937_64 random(2);
        std::map<uint64_t, int> seen;
        while (d.Keys.size() < TableItems()) {
            uint64_t key = random();
            if (seen.emplace(key, 0).second) {
                d.Keys.push_back(key);
            }
        }
        for (size_t i = 0; i < TableItems(); i++) {
            d.Probes.push_back(d.Keys[random() % d.Keys.size()]);
        }
        return d;
    }();
    return data;
}

void BM_AvlLookup(benchmark::State &state)
{
    const LookupData &data = Lookups();
    GenericAvlTable table;
    RtlInitializeGenericTableAvl(&table, CompareKeys, AllocateNode, FreeNodeBlock, nullptr);
    for (uint64_t key : data.Keys) {
        RtlInsertElementGenericTableAvl(&table, &key, sizeof(key), nullptr);
    }
    for (auto _ : state) {
        size_t found = 0;
        for (uint64_t key : data.Probes) {
            found += RtlLookupElementGenericTableAvl(&table, &key) != nullptr ? 1 : 0;
        }
        benchmark::DoNotOptimize(found);
    }
    while (void *element = RtlEnumerateGenericTableAvl(&table, true)) {
        RtlDeleteElementGenericTableAvl(&table, element);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * data.Probes.size()));
}

void BM_StdMapLookup(benchmark::State &state)
{
    const LookupData &data = Lookups();
    std::map<uint64_t, char> map;
    for (uint64_t key : data.Keys) {
        map.emplace(key, 0);
    }
    for (auto _ : state) {
        size_t found = 0;
        for (uint64_t key : data.Probes) {
            found += map.find(key) != map.end() ? 1 : 0;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * data.Probes.size()));
}

const std::vector<uint8_t> &CrcData()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(CrcBytes());
        std::mt19937 random(3);
        for (uint8_t &byte : bytes) {
            byte = uint8_t(random());
        }
        return bytes;
    }();
    return data;
}

void BM_Crc32(benchmark::State &state)
{
    const std::vector<uint8_t> &data = CrcData();
    for (auto _ : state) {
        benchmark::DoNotOptimize(RtlComputeCrc32(0, data.data(), data.size()));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}

void BM_ZlibCrc32(benchmark::State &state)
{
    const std::vector<uint8_t> &data = CrcData();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32_z(0, data.data(), data.size()));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}

BENCHMARK(BM_PairingHeapMix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PriorityQueueMix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AvlLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdMapLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Crc32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMicrosecond);
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        reporter.PrintRatio("pairing heap / std::priority_queue", "BM_PairingHeapMix", "BM_PriorityQueueMix");
        reporter.PrintRatio("AVL table lookup / std::map lookup", "BM_AvlLookup", "BM_StdMapLookup");
        reporter.PrintRatio("CRC-32 / zlib crc32 (goal <= 2)", "BM_Crc32", "BM_ZlibCrc32");
    });
    return 0;
}
