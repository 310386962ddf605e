/*
 * Turns the TRACE setting into the trace level: LogLevelUpdate fetches text through the reader
 * that SetTraceSettingReader installed, matches it against a table of names and stores the result
 * in g_TraceLevel. With no reader, a failed read or an unlisted name the level becomes TRACE_NONE.
 * A reader has to be installed before the update for the setting to count.
 */
#include <atomic>
#include <cstring>
#include <syslog.h>

#include "Trace.h"

namespace {
// TRACE is read into this many bytes; the read gets one less so the terminator always fits.
constexpr uint32_t TRACE_SETTING_BUFFER_SIZE = 99;

std::atomic<TraceSettingReader> g_SettingReader{nullptr};

struct LevelName {
    const char *name;
    uint32_t level;
};

constexpr LevelName LEVEL_NAMES[] = {
    {"none", TRACE_NONE}, {"err", TRACE_ERROR},   {"warn", TRACE_WARNING},
    {"info", TRACE_INFO}, {"debug", TRACE_DEBUG},
};
} // namespace

void SetTraceSettingReader(TraceSettingReader reader)
{
    g_SettingReader.store(reader, std::memory_order_release);
}

void LogLevelUpdate()
{
    char text[TRACE_SETTING_BUFFER_SIZE];
    uint32_t length = 0;
    TraceSettingReader reader = g_SettingReader.load(std::memory_order_acquire);
    STATUS status = reader != nullptr ? reader(text, sizeof(text) - 1, &length) : STATUS_NOT_FOUND;
    if (QV_FAILED(status)) {
        syslog(LOG_INFO, "No traceLevel set via tavrinctl defaulting to %s", "none");
        std::memcpy(text, "none", sizeof("none"));
    } else {
        // Terminates at the reported length, held to index 98: a reader that reports 120 still
        // gets its terminator inside the 99 bytes.
        text[length < sizeof(text) - 1 ? length : sizeof(text) - 1] = '\0';
    }

    uint32_t level = TRACE_NONE;
    bool known = false;
    for (const LevelName &entry : LEVEL_NAMES) {
        // The match is exact and case-sensitive, so "Info" ends up in the unknown branch.
        if (std::strcmp(text, entry.name) == 0) {
            level = entry.level;
            known = true;
            break;
        }
    }
    if (!known) {
        syslog(LOG_ERR, "Unknown log level %s (none|err|warn|info|debug). Defaulting to off", text);
    }
    g_TraceLevel.store(level, std::memory_order_relaxed);
    syslog(LOG_INFO, "LogLevelUpdate: %s = trace level %d.", text, int(level));
}
