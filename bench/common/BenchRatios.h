// What every benchmark program shares: the short mode, a console reporter that keeps each run
// so that, after the usual table, the program can print how a measurement compares with its
// reference from the same run, and the run itself. The lines go to the reporter's stream so
// they follow the table.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// TAVRIN_BENCH_SHORT=1 (scripts/bench --short) asks for small inputs.
inline bool ShortBenchRun()
{
    const char *value = std::getenv("TAVRIN_BENCH_SHORT");
    return value != nullptr && value[0] == '1';
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            m_Runs[run.benchmark_name()] = run;
        }
    }

    // The last run of that name, or nullptr when none ran (a filter left it out).
    const Run *Find(const std::string &name) const
    {
        auto found = m_Runs.find(name);
        return found == m_Runs.end() ? nullptr : &found->second;
    }

    // Wall-clock and processor time per iteration in the benchmark's unit; 0 when it did not run.
    double RealTime(const std::string &name) const
    {
        const Run *run = Find(name);
        return run != nullptr ? run->GetAdjustedRealTime() : 0.0;
    }

    double CpuTime(const std::string &name) const
    {
        const Run *run = Find(name);
        return run != nullptr ? run->GetAdjustedCPUTime() : 0.0;
    }

    // Prints measured / reference wall-clock time: below 1 means the measured code is faster.
    void PrintRatio(const char *what, const std::string &measured, const std::string &reference) const
    {
        double m = RealTime(measured);
        double r = RealTime(reference);
        PrintLine("ratio %-40s %6.2f  (%s / %s)\n", what, r > 0 ? m / r : 0.0, measured.c_str(),
                  reference.c_str());
    }

    // Prints reference / measured wall-clock time: above 1 means the measured code is faster.
    void PrintSpeedup(const char *what, const std::string &measured, const std::string &reference) const
    {
        double m = RealTime(measured);
        double r = RealTime(reference);
        PrintLine("speedup %-44s %6.2fx  (%s %.1f ns, %s %.1f ns)\n", what, m > 0 ? r / m : 0.0,
                  measured.c_str(), m, reference.c_str(), r);
    }

    // A line of the program's own shape, on the same stream as the table.
    __attribute__((format(printf, 2, 3))) void PrintLine(const char *format, ...) const
    {
        va_list args;
        va_start(args, format);
        va_list again;
        va_copy(again, args);
        int length = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        std::string line(length > 0 ? size_t(length) : 0, '\0');
        std::vsnprintf(line.data(), line.size() + 1, format, again);
        va_end(again);
        GetOutputStream() << line << std::flush;
    }

private:
    std::map<std::string, Run> m_Runs;
};

// Runs the benchmarks the command line selected (benchmark::Initialize has parsed it) with the
// usual table, lets `compare` print the program's comparisons, and shuts the library down.
inline void RunBenchmarks(const std::function<void(const RatioReporter &)> &compare)
{
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    compare(reporter);
    benchmark::Shutdown();
}
