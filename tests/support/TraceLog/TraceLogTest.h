// A fixture for tests that look for the trace-log line a failure writes: each test starts with an
// empty trace file in a private /var/log, written at every level, and can ask whether a message
// was written (the text between the time stamp and the tab that ends it).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

class TraceLogTest : public ::testing::Test {
public:
    static void SetUpTestSuite();

protected:
    void SetUp() override;
    void TearDown() override;

    // The whole trace file so far.
    static std::string TraceLog();
    // Whether a line with exactly this message was written since the test began.
    static ::testing::AssertionResult Logged(const std::string &message);
    // Starts the file afresh, so a later Logged sees only what follows.
    static void ClearTraceLog();

private:
    uint32_t m_SavedLevel = 0;
};
