/*
 * Lets a test start with no log file and puts the former trace level back afterwards; the text is
 * read from disk at each call, so it shows what has reached the file by then.
 */
#include "TraceCapture.h"

#include <filesystem>

#include "FileReadBack.h"
#include "PrivateMounts.h"
#include "Trace.h"

namespace PrivateMounts {

::testing::AssertionResult TraceCapture::Start(uint32_t level)
{
    ::testing::AssertionResult mounted = MountTmpfsOnce({"/var/log"});
    if (!mounted) {
        return mounted;
    }
    // The mount outlasts a single test, so the log of an earlier one would still be there.
    std::filesystem::remove_all(TRACE_CONTROL_LOG_PATH);
    m_SavedLevel = g_TraceLevel.exchange(level);
    OpenControlLog();
    return ::testing::AssertionSuccess();
}

void TraceCapture::Stop()
{
    CloseDebugLog();
    g_TraceLevel = m_SavedLevel;
}

std::string TraceCapture::Text() const
{
    return ReadFile(TRACE_CONTROL_LOG_PATH);
}

bool TraceCapture::HasMessage(const std::string &message) const
{
    return Text().find(" " + message + "\t(") != std::string::npos;
}

} // namespace PrivateMounts
