// The multi-filter's string-DFA operation (17) on a 1 KiB UTF-16 command line against the same
// DFA run by a direct call of the engine: the difference is what the operation adds (target: under
// 100 ns).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "BenchRatios.h"
#include "Dfa.h"
#include "DfaBlobWriter.h"
#include "MultiFilterValues.h"
#include "RegexCompiler.h"

namespace {

// Times one string match by two paths and prints the gap between them in nanoseconds. TheWorkload
// builds the text and the compiled DFA once, and both benchmarks read that same pair, so only the
// way into the engine differs. Both check the verdict on every iteration, so a run that fails to
// match is reported as an error and not as a fast time. After the run, main looks up the two times
// by benchmark name and subtracts them.
constexpr uint16_t TEXT_TYPE = 0xA006;

struct Workload {
    std::u16string Text;
    std::vector<uint8_t> Dfa;
};

const Workload &TheWorkload()
{
    static const Workload w = [] {
        Workload made;
        const std::u16string filler = u"/usr/bin/python3 -m pip install --upgrade --user package-name ";
        while (made.Text.size() * 2 < 1024) {
            made.Text += filler;
        }
        // Nine copies of the 62-unit filler make 558 units, cut here to 504 so that the 8-unit
        // tail brings the text to exactly 512 units, or 1024 bytes. The pattern's literal part
        // occurs only in that tail, so a match cannot be settled early in the text.
        made.Text.resize(512 - 8);
        made.Text += u" sh -c x";
        made.Dfa = DfaBuild::BuildDfa(DfaBuild::CompileRegex(".*sh -c .*", {DfaBuild::InputKind::Utf16}));
        return made;
    }();
    return w;
}

void BM_MultiFilterStringDfa(benchmark::State &state)
{
    const Workload &w = TheWorkload();
    MfValue values[2];
    values[0].Data = w.Text.data();
    // Lengths are in bytes, so the 512 UTF-16 units count as 1024.
    values[0].Length = values[0].Capacity = uint32_t(w.Text.size() * 2);
    values[0].Type = TEXT_TYPE;
    values[1].Data = w.Dfa.data();
    values[1].Length = values[1].Capacity = uint32_t(w.Dfa.size());
    for (auto _ : state) {
        uint8_t result = 0;
        benchmark::DoNotOptimize(MfEvaluateFilterOperation(MF_OP_STRING_DFA, values, 2, &result));
        if (result != 1) {
            state.SkipWithError("no match");
        }
    }
}

void BM_DirectDfa(benchmark::State &state)
{
    const Workload &w = TheWorkload();
    const auto *dfa = reinterpret_cast<const DfaHeader *>(w.Dfa.data());
    for (auto _ : state) {
        UCHAR matched = 0;
        ULONGLONG result = 0;
        benchmark::DoNotOptimize(DfaFindMatchLargeString(ULONG(w.Text.size() * 2),
                                                         reinterpret_cast<const WCHAR *>(w.Text.data()), dfa,
                                                         &matched, &result, nullptr, 0));
        if (matched == 0) {
            state.SkipWithError("no match");
        }
    }
}

BENCHMARK(BM_MultiFilterStringDfa);
BENCHMARK(BM_DirectDfa);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        // The strings must equal the names of the registered functions, since the times are found
        // by name.
        const double added = reporter.RealTime("BM_MultiFilterStringDfa") - reporter.RealTime("BM_DirectDfa");
        const double addedCpu =
            reporter.CpuTime("BM_MultiFilterStringDfa") - reporter.CpuTime("BM_DirectDfa");
        reporter.PrintLine(
            "op 17 adds %.1f ns wall, %.1f ns processor to a direct engine call (target 100)\n", added,
            addedCpu);
        reporter.PrintRatio("op 17 vs direct engine call", "BM_MultiFilterStringDfa", "BM_DirectDfa");
    });
    return 0;
}
