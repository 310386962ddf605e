// A lookaside hit costs one lock and unlock of the list mutex and no heap call. Measured as
// allocate/free pairs (one block, and bursts of 16 that the list's depth can hold) against the
// same pattern through malloc/free.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "BenchRatios.h"
#include "Lookaside.h"

namespace {
constexpr uint32_t BLOCK_SIZE = 96;
constexpr int BURST = 16;

LookasideList g_List;

void BM_LookasidePair(benchmark::State &state)
{
    for (auto _ : state) {
        void *block = QvAllocateFromLookasideList(&g_List);
        benchmark::DoNotOptimize(block);
        QvFreeToLookasideList(&g_List, block);
    }
}

void BM_MallocPair(benchmark::State &state)
{
    for (auto _ : state) {
        void *block = std::malloc(BLOCK_SIZE);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
}

void BM_LookasideBurst(benchmark::State &state)
{
    void *blocks[BURST];
    for (auto _ : state) {
        for (void *&block : blocks) {
            block = QvAllocateFromLookasideList(&g_List);
        }
        benchmark::DoNotOptimize(blocks);
        for (void *block : blocks) {
            QvFreeToLookasideList(&g_List, block);
        }
    }
}

void BM_MallocBurst(benchmark::State &state)
{
    void *blocks[BURST];
    for (auto _ : state) {
        for (void *&block : blocks) {
            block = std::malloc(BLOCK_SIZE);
        }
        benchmark::DoNotOptimize(blocks);
        for (void *block : blocks) {
            std::free(block);
        }
    }
}

BENCHMARK(BM_LookasidePair);
BENCHMARK(BM_MallocPair);
BENCHMARK(BM_LookasideBurst);
BENCHMARK(BM_MallocBurst);
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (QV_FAILED(QvInitializeLookasideList(&g_List, nullptr, nullptr, NonPagedPool, 0, BLOCK_SIZE,
                                            PoolTag("BnLa"), 0))) {
        return 1;
    }
    // As the tuning thread would after a busy second: room for a whole burst.
    g_List.Depth.store(BURST * 2);
    RunBenchmarks([](const RatioReporter &reporter) {
        reporter.PrintSpeedup("lookaside pair vs malloc/free", "BM_LookasidePair", "BM_MallocPair");
        reporter.PrintSpeedup("lookaside burst of 16 vs malloc/free", "BM_LookasideBurst", "BM_MallocBurst");
    });
    QvDeleteLookasideList(&g_List);
    return 0;
}
