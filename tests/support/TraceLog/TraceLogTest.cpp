/*
 * Keeps one TraceLogCapture alive from SetUp to TearDown and answers the log queries through it,
 * so they may be called only between those two.
 */
#include "TraceLogTest.h"

#include "Pool.h"
#include "PrivateMounts.h"

void TraceLogTest::SetUpTestSuite()
{
    ASSERT_TRUE(PrivateMounts::MountTmpfsOnce({"/var/log"}));
}

void TraceLogTest::SetUp()
{
    m_Capture.emplace(TRACE_DEBUG);
}

void TraceLogTest::TearDown()
{
    m_Capture.reset();
    PoolFaults::Reset();
}

std::string TraceLogTest::TraceLog() const
{
    return m_Capture->Text();
}

::testing::AssertionResult TraceLogTest::Logged(const std::string &message) const
{
    if (m_Capture->Count(message) != 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no line \"" << message << "\" in the trace log:\n" << TraceLog();
}

// Earlier messages are gone for good, because building the new capture deletes the file they were
// in.
void TraceLogTest::ClearTraceLog()
{
    m_Capture.reset();
    m_Capture.emplace(TRACE_DEBUG);
}

size_t TraceLogTest::LoggedCount(const std::string &message) const
{
    return m_Capture->Count(message);
}
