// Trace log: one call per failure or notable step, written to the trace file when the call's
// level is within the process-wide trace level.
#pragma once

#include <atomic>
#include <cstdint>

#include "Status.h"

enum TraceLevel : uint32_t {
    TRACE_NONE = 0,
    TRACE_CRITICAL = 1,
    TRACE_ERROR = 2,
    TRACE_WARNING = 3,
    TRACE_INFO = 4,
    TRACE_DEBUG = 5,
};

// Facility numbers: the component group of the call site (carried, not printed).
enum TraceFacility : uint32_t {
    FAC_NETWORK_POLICY = 1,
    FAC_HARDWARE_INFO = 1,
    FAC_RESULT_SET = 1,
    FAC_EVENT_SOURCES = 2,
    FAC_ACTORS = 3,
    FAC_COMMUNICATIONS = 4,
    FAC_STORAGE = 5,
    FAC_AGENT = 6,
    FAC_SHARED = 7,
    FAC_FILTERS = 8,
    FAC_QUEUE = 9,
    FAC_EVENT_BUS = 10,
    FAC_CONFIGURATION = 11,
    FAC_COMPONENT_MANAGER = 12,
    FAC_OUTGOING_LOG = 13,
    FAC_SITUATIONAL_MODEL = 15,
    FAC_TAGS = 15,
    FAC_FILE_HASH = 16,
    FAC_PROTOBUF = 18,
    FAC_ERROR_MANAGER = 20,
    FAC_DOWNLOAD = 21,
    FAC_CORRELATORS = 25,
    FAC_CHANNEL_PROCESSOR = 29,
    FAC_CONFIG_STATE = 30,
    FAC_SECURITY_MODULE = 31,
};

// The current trace level; read relaxed on every call, written by LogLevelUpdate.
extern std::atomic<uint32_t> g_TraceLevel;

// Formats one line (local time, message, thread id, line number) and appends it to the trace file
// when level is within the trace level. The format is printf's, extended for the system's own
// types (see TraceFormat.h); every standard conversion takes one integer or pointer argument.
void TraceMessage(uint32_t level, uint32_t facility, const char *sourcePath, const char *functionName,
                  int line, const char *format, ...);

inline constexpr char TRACE_AGENT_LOG_PATH[] = "/var/log/tavrin-sensor.log";
inline constexpr char TRACE_CONTROL_LOG_PATH[] = "/var/log/tavrinctl.log";

// The agent's trace file, opened at the start of main; also opens syslog for the agent. When the
// file cannot be opened the failure goes to syslog and lines are dropped.
void OpenDebugLog();
// The control tool's trace file, opened at its start.
void OpenControlLog();
// Closes the trace file (registered to run at exit by the two opens above).
void CloseDebugLog();
// On SIGHUP: reopens the agent's trace file (picking up a rotated file) and re-reads the level.
void ReopenDebugLog();

// Sets the trace level from the settings value TRACE: "none", "err", "warn", "info" or "debug",
// matched exactly; anything else turns tracing off. Each outcome is reported to syslog.
void LogLevelUpdate();

// How LogLevelUpdate reads TRACE: at most capacity bytes into buffer, the byte count in *length.
// The settings store installs its reader; until one is installed the value counts as absent.
typedef STATUS (*TraceSettingReader)(char *buffer, uint32_t capacity, uint32_t *length);
void SetTraceSettingReader(TraceSettingReader reader);

// The usual call site form: the level test happens inline, before any argument is evaluated.
#define QV_TRACE(level, facility, ...)                                                                       \
    do {                                                                                                     \
        if ((level) <= g_TraceLevel.load(std::memory_order_relaxed))                                         \
            TraceMessage((level), (facility), __FILE__, __func__, __LINE__, __VA_ARGS__);                    \
    } while (0)
