// Paths of 64 UTF-16 units matched against "any directory, a lowercase directory, one of 200
// file names, an optional numeric version": the engine runs the compiled DFA backwards over the
// UTF-16 text as it comes; RE2 full-matches the same regex over the same paths converted to
// UTF-8 beforehand. Prints the RE2/engine time ratio (target: at least 1).
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include "BenchRatios.h"
#include "Dfa.h"
#include "DfaBlobWriter.h"
#include "RegexCompiler.h"

namespace {

constexpr size_t PathUnits = 64;

struct Workload {
    std::string pattern;
    std::vector<uint8_t> dfa;
    std::vector<char16_t> utf16; // count x 64 units
    std::string utf8;            // the same paths, count x 64 bytes
    size_t count = 0;
};

std::string Word(std::mt19937 &rng, const char *alphabet, size_t minLength, size_t maxLength)
{
    size_t length = minLength + rng() % (maxLength - minLength + 1);
    std::string out;
    size_t size = std::char_traits<char>::length(alphabet);
    for (size_t i = 0; i < length; i++) {
        out += alphabet[rng() % size];
    }
    return out;
}

Workload &TheWorkload()
{
    static Workload w = [] {
        Workload w;
        std::mt19937 rng(64);
        const char *extensions[] = {"so", "dll", "exe", "sys", "dat", "cfg"};
        std::vector<std::string> names;
        std::map<std::string, bool> seen;
        while (names.size() < 200) {
            std::string name = Word(rng, "abcdefghijklmnopqrstuvwxyz", 3, 10) + "." + extensions[rng() % 6];
            if (!seen[name]) {
                seen[name] = true;
                names.push_back(name);
            }
        }
        w.pattern = ".*/[a-z0-9_]+/(?:";
        for (size_t i = 0; i < names.size(); i++) {
            w.pattern += (i ? "|" : "") + names[i];
        }
        w.pattern += ")(?:\\.[0-9]+)?";
        DfaBuild::CompileOptions options;
        options.kind = DfaBuild::InputKind::Utf16;
        options.backwards = true;
        w.dfa = DfaBuild::BuildDfa(DfaBuild::CompileRegex(w.pattern, options));

        w.count = ShortBenchRun() ? 20000 : 1000000;
        w.utf16.reserve(w.count * PathUnits);
        w.utf8.reserve(w.count * PathUnits);
        for (size_t i = 0; i < w.count; i++) {
            // Half the paths end in a listed name, a quarter of those with a version.
            std::string file =
                rng() % 2 ? names[rng() % names.size()] : Word(rng, "abcdefghijklmnopqrstuvwxyz.", 5, 14);
            if (rng() % 4 == 0) {
                file += "." + std::to_string(rng() % 100);
            }
            std::string tail = "/" + Word(rng, "abcdefghijklmnopqrstuvwxyz0123456789_", 3, 8) + "/" + file;
            std::string path = "/" + Word(rng, "abcdefghijklmnopqrstuvwxyz/_", PathUnits, PathUnits);
            path = path.substr(0, PathUnits - tail.size()) + tail;
            w.utf8 += path;
            w.utf16.insert(w.utf16.end(), path.begin(), path.end());
        }
        return w;
    }();
    return w;
}

re2::StringPiece Utf8Path(const Workload &w, size_t i)
{
    return {w.utf8.data() + i * PathUnits, PathUnits};
}

bool DfaMatch(const Workload &w, size_t i)
{
    UCHAR matched = 0;
    ULONGLONG result = 0;
    DfaFindMatchLargeString(ULONG(PathUnits * 2), reinterpret_cast<const WCHAR *>(&w.utf16[i * PathUnits]),
                            reinterpret_cast<const DfaHeader *>(w.dfa.data()), &matched, &result, nullptr, 0);
    return matched != 0;
}

void BM_Dfa(benchmark::State &state)
{
    const Workload &w = TheWorkload();
    for (auto _ : state) {
        size_t matches = 0;
        for (size_t i = 0; i < w.count; i++) {
            matches += DfaMatch(w, i);
        }
        benchmark::DoNotOptimize(matches);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * w.count));
}

void BM_Re2(benchmark::State &state)
{
    const Workload &w = TheWorkload();
    RE2 re("(?s)" + w.pattern);
    // One untimed pass lets RE2 build the DFA states it caches, as a long-lived matcher would.
    for (size_t i = 0; i < w.count; i++) {
        RE2::FullMatch(Utf8Path(w, i), re);
    }
    for (auto _ : state) {
        size_t matches = 0;
        for (size_t i = 0; i < w.count; i++) {
            matches += RE2::FullMatch(Utf8Path(w, i), re);
        }
        benchmark::DoNotOptimize(matches);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * w.count));
}

BENCHMARK(BM_Dfa)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Re2)->Unit(benchmark::kMillisecond);

// Both sides must agree on every path before their times mean anything.
bool SameAnswers()
{
    const Workload &w = TheWorkload();
    RE2 re("(?s)" + w.pattern);
    if (!re.ok() ||
        DfaValidateConfig(reinterpret_cast<const DfaHeader *>(w.dfa.data()), w.dfa.size(), 0, 0) != 0) {
        std::fprintf(stderr, "workload does not compile or validate\n");
        return false;
    }
    size_t matches = 0;
    for (size_t i = 0; i < w.count; i++) {
        bool expected = RE2::FullMatch(Utf8Path(w, i), re);
        if (DfaMatch(w, i) != expected) {
            std::fprintf(stderr, "disagreement on %.64s\n", w.utf8.data() + i * PathUnits);
            return false;
        }
        matches += expected;
    }
    std::printf("%zu paths, %zu matching; DFA of %zu bytes\n", w.count, matches, w.dfa.size());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!SameAnswers()) {
        return 1;
    }
    RunBenchmarks([](const RatioReporter &reporter) {
        // Processor time per iteration: steadier than wall time on a shared machine.
        double dfa = reporter.CpuTime("BM_Dfa");
        double re2 = reporter.CpuTime("BM_Re2");
        if (dfa > 0 && re2 > 0) {
            reporter.PrintLine("ratio RE2 CPU time / DFA CPU time: %.2f (target >= 1.00)\n", re2 / dfa);
        }
    });
    return 0;
}
