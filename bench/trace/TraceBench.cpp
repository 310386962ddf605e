// A disabled trace call should cost no more than its level test: it is measured against an empty
// function call that cannot be inlined. An enabled call (formatted, then dropped because no trace
// file is open) is measured against snprintf of the same text into a buffer of the same size.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "BenchRatios.h"
#include "RtlTypes.h"
#include "Trace.h"

namespace {
__attribute__((noinline)) void EmptyFunction(int value)
{
    benchmark::DoNotOptimize(value);
}

void BM_EmptyCall(benchmark::State &state)
{
    int i = 0;
    for (auto _ : state) {
        EmptyFunction(i++);
    }
}

void BM_DisabledTrace(benchmark::State &state)
{
    g_TraceLevel = TRACE_ERROR;
    int i = 0;
    for (auto _ : state) {
        QV_TRACE(TRACE_DEBUG, FAC_SHARED, "Cannot open %s: %!STATUS! (%d)", "file", STATUS_NOT_FOUND, i++);
        benchmark::ClobberMemory();
    }
}

char g_Name[] = "libssl";
const ANSI_STRING g_AnsiName = {6, 7, g_Name};

void BM_SnprintfLine(benchmark::State &state)
{
    char buffer[2048];
    int i = 0;
    for (auto _ : state) {
        int length = std::snprintf(
            buffer, sizeof(buffer), "Cannot load module '%.*s': STATUS=0x%08X, try %d of %s.",
            int(g_AnsiName.Length), g_AnsiName.Buffer, unsigned(STATUS_NOT_FOUND), i++, "three");
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(buffer);
    }
}

void BM_EnabledTrace(benchmark::State &state)
{
    g_TraceLevel = TRACE_ERROR;
    int i = 0;
    for (auto _ : state) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Cannot load module '%Z': %!STATUS!, try %d of %s.", &g_AnsiName,
                 STATUS_NOT_FOUND, i++, "three");
    }
}

BENCHMARK(BM_EmptyCall);
BENCHMARK(BM_DisabledTrace);
BENCHMARK(BM_SnprintfLine);
BENCHMARK(BM_EnabledTrace);

// Prints measured / reference processor time per call: below 1 means the measured call is cheaper.
void PrintCpuRatio(const RatioReporter &reporter, const char *what, const char *measured,
                   const char *reference)
{
    double m = reporter.CpuTime(measured);
    double r = reporter.CpuTime(reference);
    reporter.PrintLine("ratio %-42s %6.2f  (%s %.2f ns, %s %.2f ns)\n", what, r > 0 ? m / r : 0.0, measured,
                       m, reference, r);
}
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([](const RatioReporter &reporter) {
        PrintCpuRatio(reporter, "disabled trace / empty call", "BM_DisabledTrace", "BM_EmptyCall");
        PrintCpuRatio(reporter, "enabled trace line / snprintf", "BM_EnabledTrace", "BM_SnprintfLine");
    });
    return 0;
}
