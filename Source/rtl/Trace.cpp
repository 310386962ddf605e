#include "Trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include "ServiceName.h"
#include "TraceFormat.h"

std::atomic<uint32_t> g_TraceLevel{TRACE_ERROR};

namespace {
// Writers hold the lock shared, so lines of several threads go out concurrently (the file is in
// append mode and each line is one write); opening and closing hold it exclusively. The lock is
// never destroyed: threads may still trace while exit handlers run.
pthread_rwlock_t g_FileLock = PTHREAD_RWLOCK_INITIALIZER;
int g_FileDescriptor = -1;

enum class LogKind { Agent, Control };

// Call with the lock held exclusively.
void OpenTraceFile(LogKind kind)
{
    const char *path = kind == LogKind::Agent ? TRACE_AGENT_LOG_PATH : TRACE_CONTROL_LOG_PATH;
    if (g_FileDescriptor >= 0) {
        close(g_FileDescriptor);
    }
    g_FileDescriptor = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_FileDescriptor < 0) {
        int error = errno;
        if (kind == LogKind::Agent) {
            syslog(LOG_ERR, "Unable to open debug log file %s, errno = %d", path, error);
        } else {
            syslog(LOG_ERR, "Unable to open tavrinctl log file %s, errno = %d", path, error);
        }
    }
}

void OpenLog(LogKind kind)
{
    pthread_rwlock_wrlock(&g_FileLock);
    OpenTraceFile(kind);
    pthread_rwlock_unlock(&g_FileLock);
    atexit(CloseDebugLog);
}

void WriteLine(const char *line, size_t length)
{
    pthread_rwlock_rdlock(&g_FileLock);
    if (g_FileDescriptor >= 0) {
        // A failed write loses the line; there is nowhere better to report it.
        (void)!write(g_FileDescriptor, line, length);
    }
    pthread_rwlock_unlock(&g_FileLock);
}
} // namespace

void TraceMessage(uint32_t level, uint32_t, const char *, const char *, int line, const char *format, ...)
{
    if (level > g_TraceLevel.load(std::memory_order_relaxed)) {
        return;
    }
    char buffer[TRACE_LINE_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    size_t length = FormatTraceLine(buffer, line, format, args);
    va_end(args);
    WriteLine(buffer, length);
}

void OpenDebugLog()
{
    OpenLog(LogKind::Agent);
    openlog(AGENT_SERVICE_NAME_UTF8, LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

void OpenControlLog()
{
    OpenLog(LogKind::Control);
}

void CloseDebugLog()
{
    pthread_rwlock_wrlock(&g_FileLock);
    if (g_FileDescriptor >= 0) {
        close(g_FileDescriptor);
        g_FileDescriptor = -1;
    }
    pthread_rwlock_unlock(&g_FileLock);
}

void ReopenDebugLog()
{
    pthread_rwlock_wrlock(&g_FileLock);
    OpenTraceFile(LogKind::Agent);
    pthread_rwlock_unlock(&g_FileLock);
    LogLevelUpdate();
}
