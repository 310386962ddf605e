// Console reporter that, after the usual table, prints how each measurement compares with its
// reference from the same run. Shared by the container and queue benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            m_Nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }

    // Prints reference time / measured time: above 1 means the measured code is faster.
    void PrintSpeedup(const char *what, const std::string &measured, const std::string &reference)
    {
        double m = m_Nanoseconds[measured];
        double r = m_Nanoseconds[reference];
        std::printf("speedup %-44s %6.2fx  (%s %.1f ns, %s %.1f ns)\n", what, m > 0 ? r / m : 0.0,
                    measured.c_str(), m, reference.c_str(), r);
    }

private:
    std::map<std::string, double> m_Nanoseconds;
};

// TAVRIN_BENCH_SHORT=1 (scripts/bench --short) asks for small inputs.
inline bool ShortBenchRun()
{
    const char *value = std::getenv("TAVRIN_BENCH_SHORT");
    return value != nullptr && value[0] == '1';
}
