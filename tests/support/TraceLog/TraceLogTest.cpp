#include "TraceLogTest.h"

#include <filesystem>

#include "FileReadBack.h"
#include "Pool.h"
#include "PrivateMounts.h"
#include "Trace.h"

void TraceLogTest::SetUpTestSuite()
{
    ASSERT_TRUE(PrivateMounts::MountTmpfsOnce({"/var/log"}));
}

void TraceLogTest::SetUp()
{
    m_SavedLevel = g_TraceLevel.exchange(TRACE_DEBUG);
    ClearTraceLog();
}

void TraceLogTest::TearDown()
{
    CloseDebugLog();
    PoolFaults::Reset();
    g_TraceLevel = m_SavedLevel;
}

std::string TraceLogTest::TraceLog()
{
    return PrivateMounts::ReadFile(TRACE_CONTROL_LOG_PATH);
}

::testing::AssertionResult TraceLogTest::Logged(const std::string &message)
{
    const std::string log = TraceLog();
    if (log.find(" " + message + "\t(") != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no line \"" << message << "\" in the trace log:\n" << log;
}

void TraceLogTest::ClearTraceLog()
{
    CloseDebugLog();
    std::filesystem::remove(TRACE_CONTROL_LOG_PATH);
    OpenControlLog();
}
