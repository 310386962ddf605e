/*
 * Turns a name relative to the module's directory into a full path, and uses that to open the
 * signal file, write one request and close it again, keeping nothing between calls.
 */
#include "ContextMapping.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "KernelModuleHost.h"
#include "QvFile.h"
#include "Trace.h"
#include "serviceable_proc.h"

bool ServiceableProcPath(const char *relative, char *path, size_t size)
{
    int length = std::snprintf(path, size, "%s" SERVICEABLE_PROC_DIRECTORY "/%s",
                               GetKernelModuleHost().ProcRoot(), relative);
    // snprintf returns the untruncated length without the NUL, so a 255-character path fits a
    // 256-byte buffer, while a 256-character one is cut and refused.
    return length > 0 && size_t(length) < size;
}

STATUS SendSignalToExecContext(uint32_t execId, uint32_t signal)
{
    char path[PATH_MAX];
    QV_FILE_HANDLE file = QV_INVALID_FILE_HANDLE;
    if (!ServiceableProcPath("signal", path, sizeof(path)) ||
        QV_FAILED(QvOpenFileAnsi(path, QV_FILE_WRITE, QV_FILE_MAY_BE_ABSENT, &file))) {
        return STATUS_INTERNAL_ERROR;
    }
    const ExecContextSignalRequest request = {execId, signal};
    static_assert(sizeof(request) == EXEC_CONTEXT_SIGNAL_REQUEST_SIZE);
    STATUS status = STATUS_SUCCESS;
    // A short write returns a count without setting errno; a stale ESRCH left here would then pass
    // for a vanished exec context.
    errno = 0;
    if (write(file, &request, sizeof(request)) != ssize_t(sizeof(request))) {
        status = errno == ESRCH && signal == EXEC_CONTEXT_SIGNAL_KILL ? STATUS_QV_EXEC_CONTEXT_GONE
                                                                      : STATUS_INTERNAL_ERROR;
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't send signal to Exec: %!STATUS!", status);
    }
    // A failed close replaces whatever the write gave, STATUS_QV_EXEC_CONTEXT_GONE included.
    if (QV_FAILED(QvCloseFile(file))) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Couldn't close signal: %!STATUS!", STATUS_INTERNAL_ERROR);
        return STATUS_INTERNAL_ERROR;
    }
    return status;
}
