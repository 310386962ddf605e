// IsSubset and IsEqual of two tag sets of 50 small and 20 large tags, through the set interface,
// against the plain representation of the same sets: a std::bitset<512> for the small tags and a
// sorted std::vector for the large ones, compared with std::includes and operator==. Both sides
// answer "true", so every tag is looked at.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bitset>
#include <random>
#include <vector>

#include "BenchRatios.h"
#include "TagSet.h"

namespace {
constexpr int SMALL_TAGS = 50;
constexpr int LARGE_TAGS = 20;

// Each tag lands in exactly one member, as IsSmallTag decides. Small is indexed by the tag's own
// value, and Large has to be sorted before any comparison.
struct PlainSet {
    std::bitset<512> Small;
    std::vector<TagValue> Large;
};

struct Sets {
    std::vector<TagValue> Tags;
    ITagSet *Set[2] = {};
    PlainSet Plain[2];
};
Sets *g_Sets = nullptr;

// Hands the caller a populated set with one reference held; any failure ends the process, so the
// result is never null.
ITagSet *NewSet(const std::vector<TagValue> &tags)
{
    IObject *object = nullptr;
    ITagSet *set = nullptr;
    if (QV_FAILED(TagSetFactory(nullptr, &object)) || QV_FAILED(QueryInterfaceAs(object, &set))) {
        std::abort();
    }
    // The set is used after this, so it lives on the reference that came with QueryInterfaceAs.
    object->Release();
    std::vector<const TagValue *> pointers;
    for (const TagValue &tag : tags) {
        pointers.push_back(&tag);
    }
    if (QV_FAILED(set->PopulateByArray(pointers.data(), uint32_t(pointers.size())))) {
        std::abort();
    }
    return set;
}

PlainSet NewPlainSet(const std::vector<TagValue> &tags)
{
    PlainSet plain;
    for (TagValue tag : tags) {
        // std::bitset::set throws for a position past 511, so IsSmallTag may accept only values
        // below 512.
        if (IsSmallTag(tag)) {
            plain.Small.set(tag);
        } else {
            plain.Large.push_back(tag);
        }
    }
    // std::includes requires sorted ranges, and operator== compares position by position, so the
    // shuffled input order must not survive here.
    std::sort(plain.Large.begin(), plain.Large.end());
    return plain;
}

void Populate()
{
    g_Sets = new Sets;
    std::mt19937_64 random(50);
    std::vector<TagValue> small(512);
    for (TagValue i = 0; i < 512; ++i) {
        small[i] = i;
    }
    // Shuffling all 512 values and keeping the first 50 gives distinct small tags without
    // redrawing.
    std::shuffle(small.begin(), small.end(), random);
    g_Sets->Tags.assign(small.begin(), small.begin() + SMALL_TAGS);
    for (int i = 0; i < LARGE_TAGS; ++i) {
        // The upper half is 1 to 4, so every value is at least 2^32 and cannot collide with a
        // small tag; a remainder of 2 gives 3 << 32 plus the random low half.
        g_Sets->Tags.push_back(TagValue(1 + random() % 4) << 32 | (random() & 0xFFFFFFFF));
    }
    for (int i = 0; i < 2; ++i) {
        // The second set gets the tags in another order.
        std::shuffle(g_Sets->Tags.begin(), g_Sets->Tags.end(), random);
        g_Sets->Set[i] = NewSet(g_Sets->Tags);
        g_Sets->Plain[i] = NewPlainSet(g_Sets->Tags);
    }
}

void BM_TagSetIsSubset(benchmark::State &state)
{
    for (auto _ : state) {
        bool subset = false;
        g_Sets->Set[0]->IsSubset(g_Sets->Set[1], &subset);
        benchmark::DoNotOptimize(subset);
    }
}

void BM_PlainIsSubset(benchmark::State &state)
{
    const PlainSet &a = g_Sets->Plain[0];
    const PlainSet &b = g_Sets->Plain[1];
    for (auto _ : state) {
        // Letting both addresses escape in each round keeps the compiler from working out the
        // answer once, outside the loop.
        benchmark::DoNotOptimize(&a);
        benchmark::DoNotOptimize(&b);
        // The mask keeps the small tags of a that b lacks: {3, 7} against {3} leaves bit 7, and
        // the answer is false without looking at the large tags.
        bool subset = (a.Small & ~b.Small).none() &&
                      std::includes(b.Large.begin(), b.Large.end(), a.Large.begin(), a.Large.end());
        benchmark::DoNotOptimize(subset);
    }
}

void BM_TagSetIsEqual(benchmark::State &state)
{
    for (auto _ : state) {
        bool equal = false;
        g_Sets->Set[0]->IsEqual(g_Sets->Set[1], &equal);
        benchmark::DoNotOptimize(equal);
    }
}

void BM_PlainIsEqual(benchmark::State &state)
{
    const PlainSet &a = g_Sets->Plain[0];
    const PlainSet &b = g_Sets->Plain[1];
    for (auto _ : state) {
        benchmark::DoNotOptimize(&a);
        benchmark::DoNotOptimize(&b);
        bool equal = a.Small == b.Small && a.Large == b.Large;
        benchmark::DoNotOptimize(equal);
    }
}

BENCHMARK(BM_TagSetIsSubset);
BENCHMARK(BM_PlainIsSubset);
BENCHMARK(BM_TagSetIsEqual);
BENCHMARK(BM_PlainIsEqual);
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // The benchmarks dereference g_Sets unchecked, so this has to come before RunBenchmarks.
    Populate();
    RunBenchmarks([](const RatioReporter &reporter) {
        reporter.PrintRatio("IsSubset vs bitset + includes (target 3)", "BM_TagSetIsSubset",
                            "BM_PlainIsSubset");
        reporter.PrintRatio("IsEqual vs bitset + vector == (target 3)", "BM_TagSetIsEqual",
                            "BM_PlainIsEqual");
    });
    return 0;
}
