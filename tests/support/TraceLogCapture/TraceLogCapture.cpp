/*
 * Redirects the trace log to a new file for the object's lifetime: the constructor mounts, deletes
 * the old file, sets the level and opens the log, and the destructor closes it and restores the
 * level. Queries reread the file on each call.
 */
#include "TraceLogCapture.h"

#include <algorithm>
#include <filesystem>

#include "FileReadBack.h"
#include "PrivateMounts.h"
#include "Trace.h"

TraceLogCapture::TraceLogCapture(uint32_t level)
{
    EXPECT_TRUE(PrivateMounts::MountTmpfsOnce({"/var/log"}));
    // Must precede OpenControlLog, so that lines from an earlier capture are not counted.
    std::filesystem::remove(TRACE_CONTROL_LOG_PATH);
    m_SavedLevel = g_TraceLevel.exchange(level);
    OpenControlLog();
}

TraceLogCapture::~TraceLogCapture()
{
    CloseDebugLog();
    g_TraceLevel = m_SavedLevel;
}

std::vector<std::string> TraceLogCapture::Messages() const
{
    return PrivateMounts::ReadTraceMessages(TRACE_CONTROL_LOG_PATH);
}

size_t TraceLogCapture::Count(const std::string &message) const
{
    std::vector<std::string> messages = Messages();
    return size_t(std::count(messages.begin(), messages.end(), message));
}

std::string TraceLogCapture::Text() const
{
    std::string text;
    for (const std::string &message : Messages()) {
        text += message + "\n";
    }
    return text;
}
