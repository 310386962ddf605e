// A fixture that catches what the error manager sends to syslog and gives it a clock the test
// sets, with the agent flags and the trace log under the test's control.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AgentFlags.h"
#include "ErrorManager.h"
#include "TraceLogCapture.h"

class ErrorManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_Syslog.clear();
        s_Now = 130000000000000000;
        s_Nested = nullptr;
        SetErrorLogOutputs(RecordSyslog, ReadClock);
        g_AgentFlags.store(0);
        m_Manager = new ErrorManager(nullptr);
    }
    void TearDown() override
    {
        if (m_Manager != nullptr) {
            EXPECT_EQ(m_Manager->Release(), 0);
        }
        SetErrorLogOutputs(nullptr, nullptr);
        g_AgentFlags.store(0);
    }

    struct Line {
        uint32_t Level;
        uint32_t Facility;
        uint32_t Repeats;
        std::string Text;
        bool operator==(const Line &) const = default;
    };
    std::vector<Line> LogLines()
    {
        std::vector<Line> lines;
        m_Manager->ForEachLogEntry(
            [&](uint32_t level, uint32_t facility, uint32_t repeats, const char *text) {
                lines.push_back({level, facility, repeats, text});
            });
        return lines;
    }
    static std::vector<std::pair<int, std::string>> Syslog()
    {
        std::lock_guard lock(s_Mutex);
        return s_Syslog;
    }

    static void RecordSyslog(int priority, const char *line)
    {
        {
            std::lock_guard lock(s_Mutex);
            s_Syslog.emplace_back(priority, line);
        }
        // A nested line while the error log is held, as a report made while logging would.
        if (ErrorManager *nested = s_Nested) {
            s_Nested = nullptr;
            nested->LogError(2, 9, "nested line");
        }
    }
    static Timestamp ReadClock() { return s_Now; }

    static inline std::mutex s_Mutex;
    static inline std::vector<std::pair<int, std::string>> s_Syslog;
    static inline std::atomic<Timestamp> s_Now;
    static inline std::atomic<ErrorManager *> s_Nested;

    TraceLogCapture m_Trace{TRACE_ERROR};
    ErrorManager *m_Manager = nullptr;
};
