// Several threads tracing at once must never tear or interleave each other's lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FileReadBack.h"
#include "PrivateMounts.h"
#include "Trace.h"

namespace {
constexpr int WRITERS = 8;
constexpr int LINES_PER_WRITER = 1500;

TEST(TraceConcurrencyTest, ConcurrentWritersNeverInterleave)
{
    ASSERT_TRUE(PrivateMounts::MountTmpfs({"/var/log"}));
    OpenControlLog();
    g_TraceLevel = TRACE_ERROR;
    // Long lines make a torn or interleaved write likely to show if lines were written in parts.
    const std::string padding(600, 'p');

    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; w++) {
        writers.emplace_back([w, &padding] {
            for (int i = 0; i < LINES_PER_WRITER; i++) {
                QV_TRACE(TRACE_ERROR, FAC_SHARED, "writer %d line %d %s end", w, i, padding.c_str());
            }
        });
    }
    // Meanwhile the level is re-read, as on SIGHUP, which must not disturb the writers.
    for (int i = 0; i < 50; i++) {
        g_TraceLevel.store(TRACE_ERROR + i % 2, std::memory_order_relaxed);
    }
    for (auto &writer : writers) {
        writer.join();
    }
    CloseDebugLog();

    auto lines = PrivateMounts::ReadLines(TRACE_CONTROL_LOG_PATH);
    ASSERT_EQ(lines.size(), size_t(WRITERS * LINES_PER_WRITER));
    std::regex layout(R"(^.{24} writer (\d+) line (\d+) p{600} end\t\(\d+\) \[\d+\]\x1b\[0m$)");
    std::set<std::pair<int, int>> seen;
    for (const std::string &line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, layout)) << line.substr(0, 120);
        seen.emplace(std::stoi(match[1]), std::stoi(match[2]));
    }
    EXPECT_EQ(seen.size(), size_t(WRITERS * LINES_PER_WRITER));
}
} // namespace
