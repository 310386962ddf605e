// A fixture for tests that look for the trace-log line a failure writes: each test starts with an
// empty trace file (a TraceLogCapture at debug level) and can ask whether a message was written.
// Allocation faults a test injected are cleared after it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "TraceLogCapture.h"

class TraceLogTest : public ::testing::Test {
public:
    // Enters the private /var/log before any test starts a thread.
    static void SetUpTestSuite();

protected:
    void SetUp() override;
    void TearDown() override;

    // Every message written since the test began (or the last ClearTraceLog), one per line.
    std::string TraceLog() const;
    // Whether a line with exactly this message was written.
    ::testing::AssertionResult Logged(const std::string &message) const;
    // How many lines with exactly this message were written.
    size_t LoggedCount(const std::string &message) const;
    // Starts the file afresh, so a later Logged sees only what follows.
    void ClearTraceLog();

private:
    std::optional<TraceLogCapture> m_Capture;
};
