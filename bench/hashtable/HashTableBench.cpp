// The HashTable takes its table lock shared (per-thread reader counters) and one bucket lock per
// operation, so lookups and inserts on different buckets proceed in parallel. The reference is
// std::unordered_map behind one std::shared_mutex: lookups share it, inserts serialise on it.
// Both hold the same keys and use the same hash; the insert benchmarks insert a fresh key and
// erase it again so the size stays fixed.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "BenchRatios.h"
#include "HashBucketAccess.h"
#include "HashTable.h"

namespace {
// Compares lookups and insert-and-erase pairs on the HashTable with the same work on a locked
// std::unordered_map, on one thread and on eight. Populate fills both containers with the same
// keys before any benchmark runs, and the benchmarks then share them through the globals. Lookups
// walk the preloaded keys, while inserts use keys above that range and take them out again, so the
// two kinds do not disturb each other. At the end main pairs the times by name and prints the
// speedups.
constexpr int MAXIMUM_THREADS = 8;
constexpr uint64_t RECORDS_PER_THREAD = 256;

uint64_t Mix(uint64_t key)
{
    // Each step can be undone, so different keys never share a full 64-bit hash, and neighbouring
    // keys are scattered. Key 0 stays 0.
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    key *= 0xc4ceb9fe1a85ec53ULL;
    return key ^ (key >> 33);
}

struct MixHash {
    size_t operator()(uint64_t key) const { return Mix(key); }
};

struct Record {
    // Must remain the first member, because the callbacks below cast a LIST_ENTRY pointer straight
    // to a Record.
    LIST_ENTRY Link;
    uint64_t Key;
    uint64_t Value;
};

struct MixKeys final : HashKeyOperations {
    // Must give the same hash as HashKey for the same key, or a linked record would be sought in
    // the wrong bucket.
    uint64_t HashEntry(LIST_ENTRY *entry) override { return Mix(reinterpret_cast<Record *>(entry)->Key); }
    uint64_t HashKey(const void *key) override { return Mix(*static_cast<const uint64_t *>(key)); }
};

struct KeyMatch final : HashMatch {
    HashMatchResult Compare(LIST_ENTRY *entry, const void *key) override
    {
        return reinterpret_cast<Record *>(entry)->Key == *static_cast<const uint64_t *>(key)
                   ? HashMatchFound
                   : HashMatchContinue;
    }
    void LinkEntry(LIST_ENTRY *head, LIST_ENTRY *entry) override { InsertTailList(head, entry); }
};

struct LockedMap {
    std::shared_mutex Mutex;
    std::unordered_map<uint64_t, uint64_t, MixHash> Map;
};

uint64_t g_KeyCount;
MixKeys g_Keys;
HashTable *g_Table;
// The table links to the records inside this vector, so it must not grow or be cleared once
// Populate has inserted them.
std::vector<Record> g_Preloaded;
LockedMap *g_Reference;
// Records each thread inserts and removes again in the insert benchmarks.
std::vector<Record> g_Spare(MAXIMUM_THREADS *RECORDS_PER_THREAD);

void Populate()
{
    // 4096 keys in a short run, 262144 otherwise.
    g_KeyCount = ShortBenchRun() ? 1 << 12 : 1 << 18;
    g_Table = new HashTable;
    if (g_Table == nullptr || QV_FAILED(g_Table->Initialize(&g_Keys, uint32_t(g_KeyCount), true, false))) {
        std::abort();
    }
    g_Reference = new LockedMap;
    g_Reference->Map.reserve(g_KeyCount);
    g_Preloaded.resize(g_KeyCount);
    KeyMatch match;
    for (uint64_t i = 0; i < g_KeyCount; i++) {
        g_Preloaded[i] = {{}, i, i * 3};
        // The record is filled in before this line because its key selects the bucket. The access
        // object lasts for one pass of the loop, so each insert takes and gives up its own bucket.
        HashBucketAccess access(g_Table, &g_Preloaded[i].Key, HashBucketAccess::Exclusive);
        access.Insert(&match, &g_Preloaded[i].Link);
        g_Reference->Map.emplace(i, i * 3);
    }
}

// A per-thread walk over the preloaded keys in a scattered order.
uint64_t NextKey(uint64_t &state)
{
    // Unsigned overflow is intended here: the state wraps modulo 2^64.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The key count is a power of two, so the remainder keeps only low bits, which repeat quickly
    // in a generator of this kind. Shifting first brings down better-mixed high bits. The result
    // is always below g_KeyCount, so every lookup is for a preloaded key.
    return (state >> 33) % g_KeyCount;
}

void BM_HashTableLookup(benchmark::State &state)
{
    // Each thread starts from its own seed, and BM_UnorderedMapLookup uses the same seeds, so both
    // containers are asked for the same key sequences.
    uint64_t walk = state.thread_index() + 1;
    KeyMatch match;
    uint64_t sum = 0;
    for (auto _ : state) {
        uint64_t key = NextKey(walk);
        // Stays in scope until the end of the iteration, so the value is read while the bucket is
        // still held.
        HashBucketAccess access(g_Table, &key, HashBucketAccess::Shared);
        LIST_ENTRY *entry;
        if (QV_SUCCESS(access.Find(&match, &entry))) {
            sum += reinterpret_cast<Record *>(entry)->Value;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void BM_UnorderedMapLookup(benchmark::State &state)
{
    uint64_t walk = state.thread_index() + 1;
    uint64_t sum = 0;
    for (auto _ : state) {
        uint64_t key = NextKey(walk);
        std::shared_lock lock(g_Reference->Mutex);
        auto found = g_Reference->Map.find(key);
        if (found != g_Reference->Map.end()) {
            sum += found->second;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

// Keys above the preloaded range, disjoint per thread.
uint64_t FreshKey(const benchmark::State &state, uint64_t counter)
{
    // Thread 2 with counter 5 and 4096 preloaded keys gets 2 * 2^40 + 4101. The ranges stay apart
    // while a counter is below 2^40.
    return g_KeyCount + (uint64_t(state.thread_index()) << 40) + counter;
}

void BM_HashTableInsert(benchmark::State &state)
{
    // Thread 3 owns records 768 to 1023. More threads than MAXIMUM_THREADS would run past the end
    // of g_Spare.
    Record *spare = &g_Spare[state.thread_index() * RECORDS_PER_THREAD];
    KeyMatch match;
    uint64_t counter = 0;
    for (auto _ : state) {
        // A record can be reused after 256 rounds because every round unlinks it before ending.
        Record *record = &spare[counter % RECORDS_PER_THREAD];
        record->Key = FreshKey(state, counter++);
        {
            // The inner block ends this exclusive access before the second one asks for the same
            // bucket. The reference likewise locks once to insert and once to erase.
            HashBucketAccess access(g_Table, &record->Key, HashBucketAccess::Exclusive);
            LIST_ENTRY *existing;
            if (QV_FAILED(access.Find(&match, &existing))) {
                access.Insert(&match, &record->Link);
            }
        }
        HashBucketAccess access(g_Table, &record->Key, HashBucketAccess::Exclusive);
        access.Remove(&record->Link);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_UnorderedMapInsert(benchmark::State &state)
{
    uint64_t counter = 0;
    for (auto _ : state) {
        uint64_t key = FreshKey(state, counter++);
        {
            std::unique_lock lock(g_Reference->Mutex);
            g_Reference->Map.emplace(key, key);
        }
        std::unique_lock lock(g_Reference->Mutex);
        g_Reference->Map.erase(key);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_HashTableLookup)->Threads(1)->Threads(MAXIMUM_THREADS)->UseRealTime();
BENCHMARK(BM_UnorderedMapLookup)->Threads(1)->Threads(MAXIMUM_THREADS)->UseRealTime();
BENCHMARK(BM_HashTableInsert)->Threads(1)->Threads(MAXIMUM_THREADS)->UseRealTime();
BENCHMARK(BM_UnorderedMapInsert)->Threads(1)->Threads(MAXIMUM_THREADS)->UseRealTime();

// Rebuilds the name that the library gives a run registered with UseRealTime and Threads, such as
// "BM_HashTableLookup/real_time/threads:8". A name that matches no run would print a speedup of 0.
std::string Name(const char *benchmark, int threads)
{
    return std::string(benchmark) + "/real_time/threads:" + std::to_string(threads);
}
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Must come before the run, since the benchmarks use the global tables unchecked and NextKey
    // divides by g_KeyCount.
    Populate();
    RunBenchmarks([](const RatioReporter &reporter) {
        for (int threads : {1, MAXIMUM_THREADS}) {
            std::string suffix = " (" + std::to_string(threads) + " thread" + (threads > 1 ? "s)" : ")");
            reporter.PrintSpeedup(("lookup vs locked unordered_map" + suffix).c_str(),
                                  Name("BM_HashTableLookup", threads),
                                  Name("BM_UnorderedMapLookup", threads));
            reporter.PrintSpeedup(("insert vs locked unordered_map" + suffix).c_str(),
                                  Name("BM_HashTableInsert", threads),
                                  Name("BM_UnorderedMapInsert", threads));
        }
    });
    return 0;
}
