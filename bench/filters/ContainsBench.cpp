// The multi-filter's contains operations (7, and 10 with its bit-5 fold) on UTF-16 command lines
// of 1 KiB and 32 KiB whose pattern sits at the end, against std::search with std::default_searcher
// over the same units and the same fold; std::boyer_moore_horspool_searcher (case-sensitive) is
// printed for information.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "MultiFilterValues.h"

namespace {

// Each benchmark builds a command line whose only match is at the very end, so a search has to go
// through the whole text before it succeeds. Contains drives the filter operation and Reference
// the standard searcher, both on text from CommandLine with the size in bytes taken from the
// benchmark argument. Registration and main choose the same sizes, because main finds the results
// by names made of the function and the size.
constexpr uint16_t TEXT_TYPE = 0xA006;
const std::u16string PATTERN = u"--Password=Hunter2";

// The size must be at least that of the pattern, 18 units or 36 bytes, or the subtraction in
// resize wraps around. For 1024 bytes, eight fillers of 62 units give 496, cut to 494; the pattern
// brings it to 512 units.
std::u16string CommandLine(size_t bytes, bool mixedCase)
{
    std::u16string text;
    const std::u16string filler = u"/usr/bin/python3 -m pip install --upgrade --user package-name ";
    while ((text.size() + PATTERN.size()) * 2 < bytes) {
        text += filler;
    }
    text.resize(bytes / 2 - PATTERN.size());
    std::u16string pattern = PATTERN;
    if (mixedCase) {
        // Upper-cases only the copy in the text, giving "--PASSWORD=HUNTER2", so a case-sensitive
        // search for PATTERN would not find it.
        std::transform(pattern.begin(), pattern.end(), pattern.begin(),
                       [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 0x20) : c; });
    }
    return text + pattern;
}

void Contains(benchmark::State &state, uint8_t operation)
{
    const std::u16string text = CommandLine(size_t(state.range(0)), operation == MF_OP_CONTAINS_NO_CASE);
    MfValue values[2];
    values[0].Data = text.data();
    // Lengths are in bytes, two per UTF-16 unit. The values point into the strings without
    // copying, so the text has to outlive the loop.
    values[0].Length = values[0].Capacity = uint32_t(text.size() * 2);
    values[0].Type = TEXT_TYPE;
    values[1].Data = PATTERN.data();
    values[1].Length = values[1].Capacity = uint32_t(PATTERN.size() * 2);
    values[1].Type = TEXT_TYPE;
    for (auto _ : state) {
        // Cleared on every pass, so a match left from the previous one cannot hide a failure.
        uint8_t result = 0;
        benchmark::DoNotOptimize(MfEvaluateFilterOperation(operation, values, 2, &result));
        if (result != 1) {
            state.SkipWithError("pattern not found");
        }
    }
}
void BM_MultiFilterContains(benchmark::State &state)
{
    Contains(state, MF_OP_CONTAINS);
}
void BM_MultiFilterContainsNoCase(benchmark::State &state)
{
    Contains(state, MF_OP_CONTAINS_NO_CASE);
}

void Reference(benchmark::State &state, bool fold)
{
    const std::u16string text = CommandLine(size_t(state.range(0)), fold);
    // Setting bit 5 maps 'P' (0x50) and 'p' (0x70) both to 0x70. It is not limited to letters: '@'
    // and '`' compare equal too.
    const auto equal = [fold](char16_t a, char16_t b) { return fold ? (a | 0x20) == (b | 0x20) : a == b; };
    const std::default_searcher searcher(PATTERN.begin(), PATTERN.end(), equal);
    for (auto _ : state) {
        auto found = std::search(text.begin(), text.end(), searcher);
        benchmark::DoNotOptimize(found);
        if (found == text.end()) {
            state.SkipWithError("pattern not found");
        }
    }
}
void BM_DefaultSearcher(benchmark::State &state)
{
    Reference(state, false);
}
void BM_DefaultSearcherFolded(benchmark::State &state)
{
    Reference(state, true);
}

void BM_HorspoolSearcher(benchmark::State &state)
{
    const std::u16string text = CommandLine(size_t(state.range(0)), false);
    // Built before the loop, so preparing the skip table is not part of the measured time.
    const std::boyer_moore_horspool_searcher searcher(PATTERN.begin(), PATTERN.end());
    for (auto _ : state) {
        auto found = std::search(text.begin(), text.end(), searcher);
        benchmark::DoNotOptimize(found);
    }
}

// Apply calls this while the benchmarks are being registered, before main starts and thus before
// Initialize has read the arguments. Each size becomes a name suffix such as "/1024".
void Sizes(benchmark::internal::Benchmark *benchmark)
{
    benchmark->Arg(1024);
    if (!ShortBenchRun()) {
        benchmark->Arg(32 * 1024);
    }
}

BENCHMARK(BM_MultiFilterContains)->Apply(Sizes);
BENCHMARK(BM_DefaultSearcher)->Apply(Sizes);
BENCHMARK(BM_MultiFilterContainsNoCase)->Apply(Sizes);
BENCHMARK(BM_DefaultSearcherFolded)->Apply(Sizes);
BENCHMARK(BM_HorspoolSearcher)->Apply(Sizes);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        std::vector<const char *> sizes = {"1024"};
        // Repeats the condition in Sizes, so no ratio is asked for a size that was not registered.
        if (!ShortBenchRun()) {
            sizes.push_back("32768");
        }
        for (const char *size : sizes) {
            const std::string at = std::string("/") + size;
            reporter.PrintRatio(
                ("op 7 vs default_searcher, " + std::string(size) + " bytes (target 2)").c_str(),
                "BM_MultiFilterContains" + at, "BM_DefaultSearcher" + at);
            reporter.PrintRatio(
                ("op 10 vs folded default_searcher, " + std::string(size) + " bytes (target 2)").c_str(),
                "BM_MultiFilterContainsNoCase" + at, "BM_DefaultSearcherFolded" + at);
            reporter.PrintRatio(
                ("op 7 vs boyer_moore_horspool_searcher, " + std::string(size) + " bytes (information)")
                    .c_str(),
                "BM_MultiFilterContains" + at, "BM_HorspoolSearcher" + at);
        }
    });
    return 0;
}
