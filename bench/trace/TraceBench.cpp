// A disabled trace call should cost no more than its level test: it is measured against an empty
// function call that cannot be inlined. An enabled call (formatted, then dropped because no trace
// file is open) is measured against snprintf of the same text into a buffer of the same size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>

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

// Prints each measurement's ratio to its reference after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            m_Nanoseconds[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
    }

    void PrintRatio(const char *what, const char *measured, const char *reference)
    {
        double m = m_Nanoseconds[measured];
        double r = m_Nanoseconds[reference];
        char line[256];
        std::snprintf(line, sizeof(line), "ratio %-42s %6.2f  (%s %.2f ns, %s %.2f ns)\n", what,
                      r > 0 ? m / r : 0.0, measured, m, reference, r);
        GetOutputStream() << line << std::flush;
    }

private:
    std::map<std::string, double> m_Nanoseconds;
};
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("disabled trace / empty call", "BM_DisabledTrace", "BM_EmptyCall");
    reporter.PrintRatio("enabled trace line / snprintf", "BM_EnabledTrace", "BM_SnprintfLine");
    benchmark::Shutdown();
    return 0;
}
